// How the USB link starts its threads. Tests replace it to see what the
// link does when the system refuses a thread.
#pragma once

#include <functional>
#include <thread>

// Starts `body` on a new thread; throws std::system_error (or
// std::bad_alloc) when the thread cannot be created, like std::thread.
using ThreadStarter = std::thread (*)(std::function<void()> body);

std::thread StartWorkerThread(std::function<void()> body);

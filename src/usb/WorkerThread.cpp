/*
 * Runs `body` on a std::thread that its holder must join before destroying it.
 */
#include "usb/WorkerThread.h"

#include <utility>

std::thread StartWorkerThread(std::function<void()> body) { return std::thread(std::move(body)); }

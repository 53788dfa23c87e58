#include "Connection.h"

#include <jack/midiport.h>
#include <jack/thread.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

namespace bmidi {
namespace {

// Room for sixteen of the largest system-exclusive messages each way, so a
// burst rides out a slow delivery thread or a slow period.
constexpr std::size_t kToBridgeBytes = 1u << 19;
constexpr std::size_t kToJackBytes = 1u << 19;
constexpr std::size_t kDeliveryChunkBytes = 1u << 16;
constexpr std::uint32_t kLengthBytes = sizeof(std::uint32_t);
// How long a sender waits for the queue to drain before the message is
// dropped whole: many periods, yet short enough not to freeze the window.
constexpr long kSendWaitNanoseconds = 250'000'000;

void IgnoreJackMessage(const char*) {}

constexpr int kUnrecoverable =
    JackVersionError | JackInitFailure | JackShmFailure | JackLoadFailure | JackInvalidOption;

bool WaitUntil(sem_t& semaphore, const timespec& deadline) {
  for (;;) {
    if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The delivery thread is the second wake-up between the port and the
// bridge: when the server runs realtime, it runs realtime too, just below the
// process thread, so other load on the machine does not stand between a
// period and its delivery. Without the right to, it stays as it is.
// BMIDI_REALTIME_DELIVERY=0 keeps it normal, to measure the difference.
int DeliveryPriority(jack_client_t* client) {
  const char* wanted = std::getenv("BMIDI_REALTIME_DELIVERY");
  if ((wanted && std::strcmp(wanted, "0") == 0) || !jack_is_realtime(client)) return 0;
  const int processPriority = jack_client_real_time_priority(client);
  if (processPriority <= 0) return 0;
  return processPriority > 1 ? processPriority - 1 : 1;
}

}  // namespace

void SilenceJack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(IgnoreJackMessage);
    jack_set_info_function(IgnoreJackMessage);
  });
}

bool ServerAnswers() {
  SilenceJack();
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("bmidi-probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

Connection::Connection(BMIDI_ReceiveCallback callback, void* user, std::uint64_t handle)
    : callback_(callback), user_(user), handle_(handle), toBridge_(kToBridgeBytes), toJack_(kToJackBytes) {
  sem_init(&received_, 0, 0);
  sem_init(&spaceFreed_, 0, 0);
}

Connection::~Connection() {
  if (delivery_.joinable()) Retire();
  if (client_) jack_client_close(client_);
  sem_destroy(&received_);
  sem_destroy(&spaceFreed_);
}

std::int32_t Connection::Open(const std::string& clientName, BMIDI_ReceiveCallback callback, void* user,
                              std::uint64_t handle, std::unique_ptr<Connection>* opened) {
  SilenceJack();
  if (clientName.empty() || clientName.size() + 1 > static_cast<std::size_t>(jack_client_name_size()))
    return BMIDI_FAILED;
  std::unique_ptr<Connection> self(new (std::nothrow) Connection(callback, user, handle));
  if (!self) return BMIDI_FAILED;
  self->chunk_.reset(new (std::nothrow) std::uint8_t[kDeliveryChunkBytes]);
  if (!self->chunk_ || !self->toBridge_.valid() || !self->toJack_.valid()) return BMIDI_FAILED;

  jack_status_t status{};
  self->client_ =
      jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (self->client_ == nullptr) {
    if (status & JackNameNotUnique) return BMIDI_BUSY;
    if (status & kUnrecoverable) return BMIDI_FAILED;
    // jackd2 reports a name still in use exactly like a server that is not
    // there, so ask the server itself whether it answers.
    return ServerAnswers() ? BMIDI_BUSY : BMIDI_NO_SERVER;
  }

  Connection* raw = self.get();
  raw->in_ = jack_port_register(raw->client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  raw->out_ = jack_port_register(raw->client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (!raw->in_ || !raw->out_) return BMIDI_FAILED;
  if (jack_set_process_callback(raw->client_, Process, raw) != 0) return BMIDI_FAILED;
  jack_on_shutdown(raw->client_, Shutdown, raw);

  if (jack_activate(raw->client_) != 0) return BMIDI_FAILED;
  raw->deliveryPriority_ = DeliveryPriority(raw->client_);

  // The delivery thread must never take a signal meant for the host. Bytes
  // the process callback queues before it runs wait for it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    raw->delivery_ = std::thread([raw] { raw->Deliver(); });
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    jack_deactivate(raw->client_);
    return BMIDI_FAILED;
  }
  *opened = std::move(self);
  return BMIDI_OK;
}

std::int32_t Connection::Send(const std::uint8_t* bytes, std::uint32_t count) {
  if (serverGone_.load(std::memory_order_relaxed)) return BMIDI_NO_SERVER;
  if (bytes == nullptr && count == 0) return BMIDI_OK;  // only the state was asked for
  if (bytes == nullptr || count == 0) return BMIDI_FAILED;
  const std::size_t limit = maxEventSize_.load(std::memory_order_relaxed);
  const std::size_t needed = kLengthBytes + std::size_t{count};
  if ((limit != 0 && count > limit) || needed > kToJackBytes) return BMIDI_FAILED;

  if (toJack_.WriteSpace() < needed) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kSendWaitNanoseconds;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    // The flag is raised before the space is checked again, so a period that
    // frees space in between still posts and the wait cannot miss it.
    senderWaiting_.store(true, std::memory_order_seq_cst);
    while (toJack_.WriteSpace() < needed) {
      if (serverGone_.load(std::memory_order_relaxed)) {
        senderWaiting_.store(false, std::memory_order_seq_cst);
        return BMIDI_NO_SERVER;
      }
      if (!WaitUntil(spaceFreed_, deadline)) {
        senderWaiting_.store(false, std::memory_order_seq_cst);
        droppedOutgoing_.fetch_add(1, std::memory_order_relaxed);
        return BMIDI_FAILED;
      }
    }
    senderWaiting_.store(false, std::memory_order_seq_cst);
  }

  // Length and bytes are published together, so the process callback never
  // sees half a message.
  return toJack_.Write(&count, kLengthBytes, bytes, count) ? BMIDI_OK : BMIDI_FAILED;
}

void Connection::CloseAtExit() {
  if (client_ == nullptr) return;
  serverGone_.store(true);
  jack_client_close(client_);
  client_ = nullptr;
}

int Connection::Process(jack_nframes_t frames, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->ReadFromJack(frames);
  connection->WriteToJack(frames);
  return 0;
}

// Called by libjack when the server goes away, possibly on one of its own
// threads: it only raises the flag and wakes the waiting threads, and never
// calls back into JACK.
void Connection::Shutdown(void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->serverGone_.store(true, std::memory_order_release);
  sem_post(&connection->spaceFreed_);
  sem_post(&connection->received_);
}

void Connection::Retire() {
  serverGone_.store(true, std::memory_order_release);
  if (delivery_.joinable()) {
    sem_post(&received_);
    delivery_.join();
  }
  if (client_) {
    jack_client_close(client_);
    client_ = nullptr;
  }
}

void Connection::ReadFromJack(jack_nframes_t frames) {
  void* buffer = jack_port_get_buffer(in_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  bool any = false;
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
    // An event is queued whole or not at all, so the stream never holds a
    // torn message.
    if (!toBridge_.Write(event.buffer, event.size)) {
      droppedIncoming_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    any = true;
  }
  if (any) sem_post(&received_);
}

// A message that does not fit into what is left of this period's buffer
// waits, with everything behind it, for the next period; one that would not
// fit even into an empty buffer can never leave whole and is dropped.
void Connection::WriteToJack(jack_nframes_t frames) {
  void* buffer = jack_port_get_buffer(out_, frames);
  jack_midi_clear_buffer(buffer);
  const std::size_t emptyCapacity = jack_midi_max_event_size(buffer);
  maxEventSize_.store(emptyCapacity, std::memory_order_relaxed);
  bool consumed = false;
  for (;;) {
    std::uint32_t length = 0;
    if (!toJack_.Peek(&length, kLengthBytes)) break;
    if (length > emptyCapacity) {
      toJack_.Read(nullptr, kLengthBytes + length);
      droppedOutgoing_.fetch_add(1, std::memory_order_relaxed);
      consumed = true;
      continue;
    }
    if (jack_midi_max_event_size(buffer) < length) break;
    jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, length);
    if (event == nullptr) break;
    toJack_.Read(nullptr, kLengthBytes);
    toJack_.Read(event, length);
    consumed = true;
  }
  if (consumed && senderWaiting_.load(std::memory_order_seq_cst)) sem_post(&spaceFreed_);
}

void Connection::PrepareDeliveryThread() {
  pthread_setname_np(pthread_self(), "bmidi-deliver");
  if (deliveryPriority_ <= 0) return;
  sched_param parameters{};
  parameters.sched_priority = deliveryPriority_;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

void Connection::Deliver() {
  PrepareDeliveryThread();
  for (;;) {
    while (sem_wait(&received_) != 0) {
    }
    // Read before draining: whatever the last periods queued is still handed
    // over once the server has gone.
    const bool gone = serverGone_.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t n = toBridge_.Read(chunk_.get(), kDeliveryChunkBytes);
      if (n == 0) break;
      if (callback_) callback_(handle_, chunk_.get(), static_cast<std::int32_t>(n), user_);
    }
    if (gone) return;
  }
}

}  // namespace bmidi

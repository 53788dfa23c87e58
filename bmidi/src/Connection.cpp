#include "Connection.h"
#include "TextFit.h"

#include <jack/midiport.h>
#include <jack/thread.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "hub/Settings.h"

namespace bmidi {
namespace {

constexpr std::size_t kToJackBytes = kToBridgeBytes;
constexpr std::size_t kDeliveryChunkBytes = 1u << 16;
// How long a sender waits for the queue to drain before the message is
// dropped whole: many periods, yet short enough not to freeze the window.
constexpr long kSendWaitNanoseconds = 250'000'000;

void IgnoreJackMessage(const char*) {}

constexpr int kUnrecoverable =
    JackVersionError | JackInitFailure | JackShmFailure | JackLoadFailure | JackInvalidOption;

// What precedes each message in the queue to "out": its length, and its
// moment (when it was handed over, or when it reached the computer), in the
// server's microseconds (jack_get_time). The process callback turns that
// moment into the frame time it was: the same conversion jack_frame_time
// makes, done where the client is sure to be open.
struct QueuedHeader {
  std::uint32_t length;
  jack_time_t handedOver;
};

bool WaitUntil(sem_t& semaphore, const timespec& deadline) {
  for (;;) {
    if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// False when the semaphore itself fails: waiting on it again cannot work.
bool Wait(sem_t& semaphore) {
  for (;;) {
    if (sem_wait(&semaphore) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool ServerIsPipeWire() { return std::strstr(jack_get_version_string(), "PipeWire") != nullptr; }

}  // namespace

void PrepareJack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(IgnoreJackMessage);
    jack_set_info_function(IgnoreJackMessage);
    // Once, before the first client opens: changing the environment later
    // would race with whatever else reads it. jackd's libjack ignores it.
    setenv("PIPEWIRE_PROPS", PipeWirePropsWithoutMidiFixes(std::getenv("PIPEWIRE_PROPS")).c_str(), 1);
    // libjack reads the server's name from the environment alone.
    if (const char* server = Setting("JACK_DEFAULT_SERVER")) setenv("JACK_DEFAULT_SERVER", server, 0);
  });
}

bool ServerAnswers() {
  PrepareJack();
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("bmidi-probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

Connection::Connection(BMIDI_ReceiveCallback callback, void* user, std::uint64_t handle)
    : callback_(callback),
      user_(user),
      handle_(handle),
      toBridge_(kToBridgeBytes),
      toJack_(kToJackBytes),
      timing_(WriteTimingFrom(Setting("BMIDI_WRITE_TIMING"))),
      latencyPeriods_(LatencyPeriodsFrom(Setting("BMIDI_LATENCY_PERIODS"))),
      realtimeDelivery_(RealtimeDeliveryFrom(Setting("BMIDI_REALTIME_DELIVERY"))),
      chunk_(new (std::nothrow) std::uint8_t[kDeliveryChunkBytes]) {
  if (const char* file = Setting("BMIDI_PROCESS_STATS"); file != nullptr && *file != '\0') {
    processStatsFile_ = file;
    processStats_.reset(new (std::nothrow) ProcessStats);
  }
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
  PrepareJack();
  if (clientName.empty() || clientName.size() + 1 > static_cast<std::size_t>(jack_client_name_size()))
    return BMIDI_FAILED;
  std::unique_ptr<Connection> self(new (std::nothrow) Connection(callback, user, handle));
  if (!self || !self->chunk_ || !self->toBridge_.valid() || !self->toJack_.valid()) return BMIDI_FAILED;
  self->clientName_ = clientName;
  if (const std::int32_t status = self->OpenClient(clientName); status != BMIDI_OK) return status;
  if (const std::int32_t status = self->RegisterWithServer(); status != BMIDI_OK) return status;
  if (!self->StartDelivery()) return BMIDI_FAILED;
  *opened = std::move(self);
  return BMIDI_OK;
}

std::int32_t Connection::OpenClient(const std::string& clientName) {
  jack_status_t status{};
  client_ =
      jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client_ != nullptr) return BMIDI_OK;
  if (status & JackNameNotUnique) return BMIDI_BUSY;
  if (status & kUnrecoverable) return BMIDI_FAILED;
  // jackd2 reports a name still in use exactly like a server that is not
  // there, so ask the server itself whether it answers.
  return ServerAnswers() ? BMIDI_BUSY : BMIDI_NO_SERVER;
}

std::int32_t Connection::RegisterWithServer() {
  in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (!in_ || !out_) return BMIDI_FAILED;
  if (jack_set_process_callback(client_, Process, this) != 0) return BMIDI_FAILED;
  jack_set_xrun_callback(client_, XRun, this);
  jack_on_shutdown(client_, Shutdown, this);
  pipewire_ = ServerIsPipeWire();
  if (processStats_) processStats_->sampleRate = jack_get_sample_rate(client_);
  return jack_activate(client_) == 0 ? BMIDI_OK : BMIDI_FAILED;
}

// The delivery thread must never take a signal meant for the host. Bytes the
// process callback queues before it runs wait for it.
bool Connection::StartDelivery() {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    delivery_ = std::thread([this] { Deliver(); });
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) jack_deactivate(client_);
  return started;
}

ConnectionCounters Connection::counters() const {
  ConnectionCounters counted;
  counted.droppedIncoming = droppedIncoming_.load(std::memory_order_relaxed);
  counted.droppedOutgoing = droppedOutgoing_.load(std::memory_order_relaxed);
  counted.lateOutgoing = lateOutgoing_.load(std::memory_order_relaxed);
  counted.fullPeriods = fullPeriods_.load(std::memory_order_relaxed);
  counted.xruns = xruns_.load(std::memory_order_relaxed);
  return counted;
}

namespace {

void CopyText(char* into, std::size_t capacity, const std::string& text) {
  const std::size_t length = CharacterCut(text, capacity - 1);
  std::memcpy(into, text.data(), length);
  into[length] = '\0';
}

void CopyNames(char* into, std::size_t capacity, const std::string& names) {
  const std::size_t length = LineCut(names, capacity - 1);
  std::memcpy(into, names.data(), length);
  into[length] = '\0';
}

std::string ConnectionsOf(jack_port_t* port) {
  std::string names;
  if (port == nullptr) return names;
  if (const char** connected = jack_port_get_connections(port)) {
    for (const char** name = connected; *name != nullptr; ++name) names += std::string(*name) + "\n";
    jack_free(connected);
  }
  return names;
}

}  // namespace

void Connection::FillStatus(BMIDI_Status& status) const {
  const char* server = Setting("JACK_DEFAULT_SERVER");
  CopyText(status.server, sizeof status.server, server != nullptr && *server != '\0' ? server : "default");
  status.pipewire = pipewire_ ? 1 : 0;
  status.serverGone = Gone() ? 1 : 0;
  status.writeTiming = timing_ == WriteTiming::Immediate ? 1 : 0;
  if (!Gone()) {
    status.sampleRate = jack_get_sample_rate(client_);
    status.period = jack_get_buffer_size(client_);
    CopyText(status.inPort, sizeof status.inPort, jack_port_name(in_));
    CopyText(status.outPort, sizeof status.outPort, jack_port_name(out_));
    CopyNames(status.inConnections, sizeof status.inConnections, ConnectionsOf(in_));
    CopyNames(status.outConnections, sizeof status.outConnections, ConnectionsOf(out_));
  }
  const ConnectionCounters counted = counters();
  status.droppedIncoming = counted.droppedIncoming;
  status.droppedOutgoing = counted.droppedOutgoing;
  status.lateOutgoing = counted.lateOutgoing;
  status.fullPeriods = counted.fullPeriods;
  status.xruns = counted.xruns;
}

std::int32_t Connection::Send(const std::uint8_t* bytes, std::uint32_t count, std::int64_t ageMicroseconds) {
  if (serverGone_.load(std::memory_order_relaxed)) return BMIDI_NO_SERVER;
  if (bytes == nullptr && count == 0) return BMIDI_OK;  // only the state was asked for
  if (bytes == nullptr || count == 0) return BMIDI_FAILED;
  // The message's moment, taken before any wait for room below.
  const QueuedHeader header{count, MomentOf(jack_get_time(), ageMicroseconds)};
  const std::size_t limit = maxEventSize_.load(std::memory_order_relaxed);
  const std::size_t needed = sizeof header + std::size_t{count};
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

  // Header and bytes are published together, so the process callback never
  // sees half a message.
  return toJack_.Write(&header, sizeof header, bytes, count) ? BMIDI_OK : BMIDI_FAILED;
}

void Connection::CloseAtExit() {
  if (client_ == nullptr) return;
  serverGone_.store(true);
  jack_client_close(client_);
  client_ = nullptr;
  WriteProcessStats();
}

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int Connection::Process(jack_nframes_t frames, void* self) {
  auto* connection = static_cast<Connection*>(self);
  const bool measured = connection->processStats_ != nullptr;
  const jack_time_t startedUsecs = measured ? jack_get_time() : 0;
  const std::int64_t startedNs = measured ? MonotonicNs() : 0;
  if (!connection->processPriorityNoted_) connection->NoteProcessPriority();
  connection->ReadFromJack(frames);
  connection->WriteToJack(frames);
  if (measured) connection->RecordProcessTime(frames, startedNs, startedUsecs);
  return 0;
}

// The callback's own time on the monotonic clock; where in the period it
// started on the server's (microseconds), from the server's estimate of the
// period's start.
void Connection::RecordProcessTime(jack_nframes_t frames, std::int64_t startedNs, jack_time_t startedUsecs) {
  const std::int64_t own = MonotonicNs() - startedNs;
  processStats_->own.Add(own);
  if (processStats_->lastStartNs >= 0) processStats_->interval.Add(startedNs - processStats_->lastStartNs);
  processStats_->lastStartNs = startedNs;
  processStats_->frames = frames;
  jack_nframes_t firstFrame = 0;
  jack_time_t periodStart = 0, nextStart = 0;
  float periodUsecs = 0;
  if (jack_get_cycle_times(client_, &firstFrame, &periodStart, &nextStart, &periodUsecs) != 0) return;
  const std::int64_t start = (static_cast<std::int64_t>(startedUsecs) - static_cast<std::int64_t>(periodStart)) * 1000;
  processStats_->start.Add(start);
  processStats_->end.Add(start + own);
}

// Once the client is closed (no more periods run), one line appended to the
// file; what cannot be written is lost quietly.
void Connection::WriteProcessStats() {
  if (!processStats_) return;
  const std::string line =
      ProcessStatsJson(*processStats_, clientName_, processStats_->frames, processStats_->sampleRate) + "\n";
  if (std::FILE* file = std::fopen(processStatsFile_.c_str(), "a")) {
    std::fputs(line.c_str(), file);
    std::fclose(file);
  }
  processStats_.reset();
}

// Libjack calls this on a thread of its own or, on PipeWire, on the process
// thread: it only counts.
int Connection::XRun(void* self) {
  static_cast<Connection*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Once, in the first period: the process thread's own scheduling is the one
// sure answer to how it runs (what libjack reports depends on when it is
// asked). Two short queries of the kernel, once, before any MIDI flows.
void Connection::NoteProcessPriority() {
  processPriorityNoted_ = true;
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_param parameters{};
  const bool realtime = (policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(0, &parameters) == 0;
  processPriority_.store(realtime ? parameters.sched_priority : 0, std::memory_order_release);
  sem_post(&received_);  // the delivery thread follows it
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
  WriteProcessStats();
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

// Each message goes at the frame one period after its hand-over (timed) or
// at frame 0 (immediate), in order. A message that does not fit into what is
// left of this period's buffer, or of what the server really carries in one
// period, waits with everything behind it for the next period; one that
// would not fit even into an empty buffer can never leave whole and is
// dropped.
void Connection::WriteToJack(jack_nframes_t frames) {
  using When = Placement::When;
  void* buffer = jack_port_get_buffer(out_, frames);
  jack_midi_clear_buffer(buffer);
  std::size_t emptyCapacity = jack_midi_max_event_size(buffer);
  if (pipewire_) emptyCapacity = std::min(emptyCapacity, PeriodBudget::kLargestMessage);
  maxEventSize_.store(emptyCapacity, std::memory_order_relaxed);
  PeriodBudget budget = pipewire_ ? PeriodBudget::ForPipeWire() : PeriodBudget::Unlimited();

  PeriodClock clock;
  float periodUsecs = 0;
  const bool timed =
      timing_ == WriteTiming::Timed &&
      jack_get_cycle_times(client_, &clock.firstFrame, &clock.startUsecs, &clock.nextUsecs, &periodUsecs) == 0;
  clock.frames = frames;
  // Just after an xrun jackd has moved the period's start but not yet the
  // estimate of the next one; its filtered period length stands in.
  if (clock.nextUsecs <= clock.startUsecs) clock.nextUsecs = clock.startUsecs + static_cast<jack_time_t>(periodUsecs);

  std::uint32_t earliest = 0;
  bool consumed = false;
  for (;;) {
    QueuedHeader header;
    if (!toJack_.Peek(&header, sizeof header)) break;
    if (header.length > emptyCapacity) {
      toJack_.Read(nullptr, sizeof header + header.length);
      droppedOutgoing_.fetch_add(1, std::memory_order_relaxed);
      consumed = true;
      continue;
    }
    Placement placement{When::OnTime, 0};
    if (timed) {
      placement = Place(FrameAt(clock, header.handedOver), clock.firstFrame, frames, earliest, latencyPeriods_);
      if (placement.when == When::NextPeriod) break;
    }
    jack_midi_data_t* event = nullptr;
    if (budget.Fits(header.length) && jack_midi_max_event_size(buffer) >= header.length)
      event = jack_midi_event_reserve(buffer, placement.offset, header.length);
    if (event == nullptr) {
      fullPeriods_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    budget.Take(header.length);
    toJack_.Read(nullptr, sizeof header);
    toJack_.Read(event, header.length);
    if (placement.when == When::Late) lateOutgoing_.fetch_add(1, std::memory_order_relaxed);
    earliest = placement.offset;
    consumed = true;
  }
  if (consumed && senderWaiting_.load(std::memory_order_seq_cst)) sem_post(&spaceFreed_);
}

// Realtime once the first period has shown how the process thread runs: one
// step below it where it is realtime, and otherwise at the lowest realtime
// priority, so that MIDI from the port keeps its time beside the host's
// threads that carry MIDI into it, whatever the server's own priority.
// Without the right to, it stays as it is, and says so.
void Connection::FollowProcessPriority() {
  const int process = processPriority_.load(std::memory_order_acquire);
  if (process < 0) return;
  deliveryFollowsPriority_ = true;
  if (!realtimeDelivery_) {
    deliveryPriority_.store(0, std::memory_order_release);
    return;
  }
  int wanted = process > 1 ? process - 1 : 1;
  bool raised = false;
  if (process > 0) {
    raised = jack_acquire_real_time_scheduling(pthread_self(), wanted) == 0;
  } else {
    sched_param parameters{};
    wanted = parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Reset on fork: whatever the callback starts does not inherit it.
    raised = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0;
  }
  deliveryPriority_.store(raised ? wanted : BMIDI_DELIVERY_REFUSED, std::memory_order_release);
}

void Connection::Deliver() {
  pthread_setname_np(pthread_self(), "bmidi-deliver");
  for (;;) {
    const bool woken = Wait(received_);
    if (!deliveryFollowsPriority_) FollowProcessPriority();
    // Read before draining: whatever the last periods queued is still handed
    // over once the server has gone.
    const bool gone = !woken || serverGone_.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t n = toBridge_.Read(chunk_.get(), kDeliveryChunkBytes);
      if (n == 0) break;
      if (callback_) callback_(handle_, chunk_.get(), static_cast<std::int32_t>(n), user_);
    }
    if (gone) return;
  }
}

}  // namespace bmidi

// One connection of a port to the JACK server: a JACK client named after the
// port's display name, with a MIDI input "in" (music software plays into it)
// and a MIDI output "out" (what the bridge sends).
#pragma once

#include <jack/jack.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "ByteRing.h"
#include "Period.h"
#include "ProcessStats.h"
#include "ServerSettings.h"
#include "bmidilib2.h"

namespace bmidi {

// Room for sixteen of the largest system-exclusive messages each way, so a
// burst rides out a slow delivery thread or a slow period.
inline constexpr std::size_t kToBridgeBytes = 1u << 19;

// Answers whether a JACK server is running, without ever starting one.
bool ServerAnswers();

// Once per process, before any client opens: silences libjack's own
// messages (the library never writes to the terminal of its host) and sets
// the client properties PipeWire's JACK layer reads from the environment.
void PrepareJack();

// What a connection has counted since it opened; each figure only grows.
struct ConnectionCounters {
  std::uint64_t droppedIncoming = 0;  // events from "in" that found the queue to the bridge full
  std::uint64_t droppedOutgoing = 0;  // messages Send gave up on after waiting for room
  std::uint64_t lateOutgoing = 0;     // messages written later than one period after hand-over
  std::uint64_t fullPeriods = 0;      // periods that left messages for the next one for lack of room
  std::uint64_t xruns = 0;            // xruns the server reported
};

class Connection {
 public:
  // Result codes are those of BMIDI_Connect. On success `*opened` owns a
  // connection whose callback may be called from then on.
  static std::int32_t Open(const std::string& clientName, BMIDI_ReceiveCallback callback, void* user,
                           std::uint64_t handle, std::unique_ptr<Connection>* opened);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Queues one whole message for the next periods. Window thread only: the
  // queue has a single producer. 0 when queued, BMIDI_NO_SERVER once the
  // server has gone; no bytes and a count of 0 only say which of the two
  // holds.
  std::int32_t Send(const std::uint8_t* bytes, std::uint32_t count) { return Send(bytes, count, 0); }
  // The same for a message that reached the computer `ageMicroseconds` ago:
  // it is timed from then.
  std::int32_t Send(const std::uint8_t* bytes, std::uint32_t count, std::int64_t ageMicroseconds);

  // True once the server has shut the client down; it never comes back.
  bool Gone() const { return serverGone_.load(std::memory_order_acquire); }

  // Ends a connection whose server has gone: the delivery thread hands over
  // what was still queued and stops, and the client is closed. Never on a
  // JACK thread. Senders may still hold the object; they get BMIDI_NO_SERVER.
  void Retire();

  std::uint64_t handle() const { return handle_; }
  ConnectionCounters counters() const;
  // How the delivery thread runs: BMIDI_GetDeliveryPriority's answer.
  int deliveryPriority() const { return deliveryPriority_.load(std::memory_order_acquire); }
  // The server, the ports' connections, the timing and the counters.
  void FillStatus(BMIDI_Status& status) const;

  // Leaves the server as the process ends. A client that just vanishes
  // holds its name for a while and stalls the server's own shutdown for
  // seconds. Nothing arrives or leaves afterwards.
  void CloseAtExit();

 private:
  Connection(BMIDI_ReceiveCallback callback, void* user, std::uint64_t handle);

  std::int32_t OpenClient(const std::string& clientName);
  std::int32_t RegisterWithServer();
  bool StartDelivery();

  static int Process(jack_nframes_t frames, void* self);
  void RecordProcessTime(jack_nframes_t frames, std::int64_t startedNs, jack_time_t startedUsecs);
  void WriteProcessStats();
  static void Shutdown(void* self);
  static int XRun(void* self);
  void ReadFromJack(jack_nframes_t frames);
  void WriteToJack(jack_nframes_t frames);
  void NoteProcessPriority();
  void Deliver();
  void FollowProcessPriority();

  BMIDI_ReceiveCallback callback_;
  void* user_;
  std::uint64_t handle_;

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;

  // Bytes from "in", in stream order; filled by the process callback, drained
  // by the delivery thread.
  ByteRing toBridge_;
  // Whole messages for "out", each behind a QueuedHeader; filled by Send,
  // drained by the process callback.
  ByteRing toJack_;
  WriteTiming timing_ = WriteTiming::Timed;  // read once at connect
  std::uint32_t latencyPeriods_ = 1;         // BMIDI_LATENCY_PERIODS, read once at connect
  bool pipewire_ = false;                    // the server is PipeWire's JACK layer; set at connect

  sem_t received_;    // posted by the process callback when bytes wait for delivery
  sem_t spaceFreed_;  // posted by the process callback when a waiting sender may go on
  std::atomic<bool> senderWaiting_{false};
  std::atomic<bool> serverGone_{false};
  // The largest event an empty "out" buffer takes; 0 until the first period.
  std::atomic<std::size_t> maxEventSize_{0};
  std::atomic<std::uint64_t> droppedIncoming_{0};
  std::atomic<std::uint64_t> droppedOutgoing_{0};
  std::atomic<std::uint64_t> lateOutgoing_{0};
  std::atomic<std::uint64_t> fullPeriods_{0};
  std::atomic<std::uint64_t> xruns_{0};

  // The process thread's SCHED_FIFO/RR priority as its first period found it
  // (0: not realtime), or -1 before that period.
  std::atomic<int> processPriority_{-1};
  bool processPriorityNoted_ = false;  // process thread only
  bool realtimeDelivery_ = true;       // BMIDI_REALTIME_DELIVERY, read at connect
  // The delivery thread's SCHED_FIFO priority once it has followed the
  // process thread, 0 at normal priority by the setting, or
  // BMIDI_DELIVERY_REFUSED / BMIDI_DELIVERY_PENDING.
  std::atomic<int> deliveryPriority_{BMIDI_DELIVERY_PENDING};

  // BMIDI_PROCESS_STATS: the file the callback's times go to once no more
  // periods run, and the times (process thread only until then); null
  // unless asked for.
  std::string processStatsFile_;
  std::string clientName_;
  std::unique_ptr<ProcessStats> processStats_;

  std::unique_ptr<std::uint8_t[]> chunk_;  // delivery thread only
  bool deliveryFollowsPriority_ = false;   // delivery thread only
  std::thread delivery_;
};

}  // namespace bmidi

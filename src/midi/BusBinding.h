// The virtual MIDI bus library, bound at run time so that the bridge starts
// (and can say what is wrong) where the library is missing.
#pragma once

#include "bmidilib2.h"

// The seven functions every bus library has, and the extras only this
// project's own has: an extra is looked up by name and stays null where the
// library lacks it, so that the bridge relies on the seven alone there.
struct BusFunctions {
  decltype(&BMIDI_IsBusInstalled) IsBusInstalled = nullptr;
  decltype(&BMIDI_GetPortIndexByName) GetPortIndexByName = nullptr;
  decltype(&BMIDI_AddPort) AddPort = nullptr;
  decltype(&BMIDI_RemovePort) RemovePort = nullptr;
  decltype(&BMIDI_Connect) Connect = nullptr;
  decltype(&BMIDI_Send) Send = nullptr;
  decltype(&BMIDI_GetVersion) GetVersion = nullptr;
  // Extra: the state of a connection, asked without writing into the port.
  decltype(&BMIDI_GetState) GetState = nullptr;
  // Extra: the server, the connections and the counters, for the status.
  decltype(&BMIDI_GetStatus) GetStatus = nullptr;
  // Extra: Send for a message of a given age, timed from its arrival.
  decltype(&BMIDI_SendAt) SendAt = nullptr;
  // Extra: whether the library reaches jackd or PipeWire.
  decltype(&BMIDI_GetServerKind) GetServerKind = nullptr;
  // Extra: the library's settings that it does not understand.
  decltype(&BMIDI_GetSettingsNotUnderstood) GetSettingsNotUnderstood = nullptr;
  // Extra: the queue ahead of the receive callback, on a thread of the
  // library's own for the connection.
  decltype(&BMIDI_GetDeliveryQueueBytes) GetDeliveryQueueBytes = nullptr;
  // Extra: how that thread runs, realtime or not.
  decltype(&BMIDI_GetDeliveryPriority) GetDeliveryPriority = nullptr;

  // Whether the bus reports a connection's state: only then may anything be
  // read from it about the server, BMIDI_Send's results included.
  bool ReportsState() const { return GetState != nullptr; }
  // Whether a failed BMIDI_RemovePort says why (this project's library:
  // BMIDI_NOT_REGISTERED apart from a registry it cannot change); another
  // maker's codes mean nothing here.
  bool ExplainsRemoval() const { return GetServerKind != nullptr; }
  // Whether the receive callback may take its time: only a library that
  // says it queues ahead of a thread of its own is given the network sends.
  bool CallbackMayWait() const { return GetDeliveryQueueBytes != nullptr && GetDeliveryQueueBytes() > 0; }
};

// Decided once per process: whether the bus library could be loaded with all
// seven functions. Every port function is called only after this said true.
bool IsPortLibraryAvailable();

// The file name the bus library is loaded by ("libbmidilib2.so" on Linux).
const char* BusLibraryName();

// The bound functions; filled once IsPortLibraryAvailable has returned true.
const BusFunctions& Bus();

// Tests: decide the binding as available with these functions, or as
// unavailable with nullptr, without loading anything.
void UseBusFunctionsForTesting(const BusFunctions* functions);

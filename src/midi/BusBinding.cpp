/*
 * Loads the bus library when first asked and keeps the verdict for the rest of the process.
 * IsPortLibraryAvailable opens it, lets BindAll look the functions up into a local table and
 * copies that to gBus only once the required ones are there, after which Bus hands it out. gState
 * and gBus have no lock, so the first call must be over before another thread asks.
 */
#include "midi/BusBinding.h"

#include "hub/Log.h"
#include "platform/DynamicLibrary.h"

#include <algorithm>
#include <string>

namespace {

enum class LibraryState { NotTried, Available, Unavailable };

LibraryState gState = LibraryState::NotTried;
BusFunctions gBus;

// Fills bus even where it returns false, so the caller passes a scratch table.
bool BindAll(const platform::DynamicLibrary& library, BusFunctions& bus) {
  bus.IsBusInstalled = library.Get<decltype(bus.IsBusInstalled)>("BMIDI_IsBusInstalled");
  bus.GetPortIndexByName = library.Get<decltype(bus.GetPortIndexByName)>("BMIDI_GetPortIndexByName");
  bus.AddPort = library.Get<decltype(bus.AddPort)>("BMIDI_AddPort");
  bus.RemovePort = library.Get<decltype(bus.RemovePort)>("BMIDI_RemovePort");
  bus.Connect = library.Get<decltype(bus.Connect)>("BMIDI_Connect");
  bus.Send = library.Get<decltype(bus.Send)>("BMIDI_Send");
  bus.GetVersion = library.Get<decltype(bus.GetVersion)>("BMIDI_GetVersion");
  bus.GetState = library.Get<decltype(bus.GetState)>("BMIDI_GetState");
  bus.GetStatus = library.Get<decltype(bus.GetStatus)>("BMIDI_GetStatus");
  bus.SendAt = library.Get<decltype(bus.SendAt)>("BMIDI_SendAt");
  bus.GetServerKind = library.Get<decltype(bus.GetServerKind)>("BMIDI_GetServerKind");
  bus.GetSettingsNotUnderstood = library.Get<decltype(bus.GetSettingsNotUnderstood)>("BMIDI_GetSettingsNotUnderstood");
  bus.GetDeliveryQueueBytes = library.Get<decltype(bus.GetDeliveryQueueBytes)>("BMIDI_GetDeliveryQueueBytes");
  bus.GetDeliveryPriority = library.Get<decltype(bus.GetDeliveryPriority)>("BMIDI_GetDeliveryPriority");
  // The extras are left out of this test: a null one is a valid answer, to be checked for before a
  // call.
  return bus.IsBusInstalled && bus.GetPortIndexByName && bus.AddPort && bus.RemovePort && bus.Connect && bus.Send &&
         bus.GetVersion;
}

// The library writes nothing itself: its lines reach the user through the
// bridge's log, each once.
void LogSettingsNotUnderstood(const BusFunctions& bus) {
  if (bus.GetSettingsNotUnderstood == nullptr) return;
  std::string text(1024, '\0');
  const std::int32_t length = bus.GetSettingsNotUnderstood(text.data(), static_cast<std::int32_t>(text.size()));
  // A zero or negative answer gives no text, and one beyond the buffer is cut: 3000 becomes 1023.
  text.resize(std::min<std::size_t>(length > 0 ? static_cast<std::size_t>(length) : 0, text.size() - 1));
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: for "a\nb", of size 3, start goes 0, 2, 4 and
    // both lines are logged.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) LogDegraded("bus-setting " + line, line);
    start = end + 1;
  }
}

}  // namespace

// The file name of the platform's bus library comes from the build.
constexpr char kBusLibraryName[] = QUORVANE_BUS_LIBRARY;

bool IsPortLibraryAvailable() {
  // A failure is remembered too: the library is not looked for again.
  if (gState != LibraryState::NotTried) return gState == LibraryState::Available;
  auto library = platform::DynamicLibrary::Open(kBusLibraryName, platform::DynamicLibrary::Search::Default);
  // A library without all seven functions would fail at its first call; it
  // counts as missing.
  BusFunctions bound;
  if (!library || !BindAll(library, bound)) {
    gState = LibraryState::Unavailable;
    return false;
  }
  gBus = bound;
  gState = LibraryState::Available;
  gBus.GetVersion();
  LogSettingsNotUnderstood(gBus);
  // The functions stay bound for the rest of the process.
  library.Release();
  return true;
}

const BusFunctions& Bus() { return gBus; }

const char* BusLibraryName() { return kBusLibraryName; }

void UseBusFunctionsForTesting(const BusFunctions* functions) {
  // The table is copied; nullptr settles on Unavailable, not NotTried, so the real library is not
  // loaded.
  gBus = functions ? *functions : BusFunctions{};
  gState = functions ? LibraryState::Available : LibraryState::Unavailable;
}

#include "platform/Keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdint>
#include <span>

namespace platform {
namespace {

// Windows virtual-key code → X keysym, for every code the key emulation can
// produce: the named keys and what a character of a US layout resolves to.
KeySym KeysymOfVirtualKey(std::uint8_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  // Letters map to the lower-case keysym, the unshifted one of the key: 0x43 gives XK_c. Shift is
  // a key event of its own.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  // The function keysyms are consecutive, so 0x74 is four past XK_F1, which is XK_F5.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    case 0xE2:
      return XK_less;
    default:
      return NoSymbol;
  }
}

// The unshifted keysym of a key → its virtual-key code; -1 when it has none.
int VirtualKeyOfKeysym(KeySym keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<int>('A' + (keysym - XK_a));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<int>('0' + (keysym - XK_0));
  // The lowest code wins where several share a keysym: XK_Shift_L gives 0x10, not 0xA0.
  for (int vk = 1; vk < 256; ++vk) {
    if (KeysymOfVirtualKey(static_cast<std::uint8_t>(vk)) == keysym) return vk;
  }
  return -1;
}

// The character's own keysym; control characters stand for the keys that
// type them.
KeySym KeysymOfCharacter(unsigned char c) {
  // Takes an unsigned char so that bytes above 0x7F do not turn negative; they end as NoSymbol.
  if (c >= 0x20 && c < 0x7F) return c;  // Latin-1 keysyms are the character codes
  switch (c) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  // Comes after the switch, so 0x08, 0x09, 0x0A and 0x0D stand for their named keys, not for H, I,
  // J and M. 0x03 gives XK_c, and the control key itself is not reported.
  if (c >= 0x01 && c <= 0x1A) return XK_a + (c - 0x01);  // control + letter
  return NoSymbol;
}

// Outside the class because the Xlib handlers are plain functions that get no keyboard object. It
// is never reset, so a lost connection stays lost.
std::atomic<bool> gConnectionLost{false};

// Xlib's default handler ends the process on a protocol error; this one lets the bridge go on.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
int NoteIoError(Display*) {
  gConnectionLost.store(true);
  return 0;
}
// Returning here instead of exiting keeps the bridge running when the X
// server goes away; the connection is not used again.
void KeepRunning(Display*, void*) { gConnectionLost.store(true); }

// No lock of its own: one thread uses it, and the connection is opened by
// that thread, never while another thread waits.
class XTestKeyboard final : public Keyboard {
 public:
  int ResolveCharacter(char character) override {
    Display* display = Connection();
    if (!display) return -1;
    const KeySym keysym = KeysymOfCharacter(static_cast<unsigned char>(character));
    if (keysym == NoSymbol) return -1;
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return -1;
    return VirtualKeyOfKeysym(XkbKeycodeToKeysym(display, keycode, 0, 0));
  }

  void InjectKeys(std::span<const KeyStroke> strokes) override {
    Display* display = Connection();
    if (!display) return;
    bool injected = false;
    for (const KeyStroke& stroke : strokes) {
      const KeySym keysym = KeysymOfVirtualKey(stroke.virtualKey);
      if (keysym == NoSymbol) continue;
      const KeyCode keycode = XKeysymToKeycode(display, keysym);
      if (keycode == 0) continue;
      XTestFakeKeyEvent(display, keycode, stroke.down ? True : False, CurrentTime);
      injected = true;
    }
    // One round of writes for the whole chord; the events keep their order.
    if (injected) XFlush(display);
  }

  bool IsAvailable() override { return Connection() != nullptr; }

 private:
  // Opened on first use, once; null without a display or without XTest.
  Display* Connection() {
    // The caller must hold mutex_, as these members have no other guard. The flag is set before
    // the attempt, so a failed opening is not repeated on each key.
    if (!tried_) {
      tried_ = true;
      display_ = Open();
    }
    // Checked on every call, since the loss can come long after display_ was set.
    if (gConnectionLost.load()) return nullptr;
    return display_;
  }

  static Display* Open() {
    // Both handlers apply to the whole process, not only to this connection, and are in place
    // before it opens.
    XSetErrorHandler(IgnoreXError);
    XSetIOErrorHandler(NoteIoError);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    // Belongs to one display, so it can only be set after opening. Xlib calls it once the I/O
    // error handler has returned, and its default would exit the process.
    XSetIOErrorExitHandler(display, KeepRunning, nullptr);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // A display without XTest cannot take injected keys, so it is closed and treated like no
    // display at all.
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
      XCloseDisplay(display);
      return nullptr;
    }
    return display;
  }

  bool tried_ = false;
  Display* display_ = nullptr;
};

}  // namespace

Keyboard& SystemKeyboard() {
  static XTestKeyboard keyboard;  // the connection lasts as long as the process
  return keyboard;
}

}  // namespace platform

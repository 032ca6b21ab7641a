#pragma once
// The platform services one running program has. Each concern is its own
// small interface, declared in its own header by the area that needs it;
// a service a backend does not offer stays null.
#include <optional>

#include "platform/session.hpp"

namespace qarn::platform {

class WindowHost;
class WebProcessWatch;
class Clipboard;
class ClipboardWriter;
class ClipboardWatchSource;
class CredentialStore;
class HotkeyService;
class KeySimulator;
class TrayService;
class ScreenService;
class OsIntegration;
class SelectionReader;
class Scheduler;

struct Platform {
  WindowHost* windows = nullptr;
  // The web processes behind the windows' views (platform/web_process.hpp).
  WebProcessWatch* web_process = nullptr;
  Clipboard* clipboard = nullptr;
  // Writing the clipboard, and hearing that it changed (platform/clipboard_ext.hpp).
  ClipboardWriter* clipboard_writer = nullptr;
  ClipboardWatchSource* clipboard_watch = nullptr;
  CredentialStore* credentials = nullptr;
  HotkeyService* hotkeys = nullptr;
  KeySimulator* keys = nullptr;
  TrayService* tray = nullptr;
  ScreenService* screen = nullptr;
  OsIntegration* os = nullptr;
  SelectionReader* selection = nullptr;
  // Left null, the application handle puts its own real one here.
  Scheduler* scheduler = nullptr;
  // The kind of session the desktop backend found (none without one).
  std::optional<SessionKind> session;
};

}  // namespace qarn::platform

// A session bus of a test binary with a StatusNotifierWatcher stand-in (a python3-dbus script), for
// the tests of notification-area icons: the watcher keeps the items that register and answers one
// command per line ("wait", "props", "layout", "event ID", "secondary") with one line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kiv::shell::application::traytest {

// The watcher stand-in: owns org.kde.StatusNotifierWatcher, keeps the item that registers, and
// answers one command per line on stdin with one line on stdout.
inline constexpr const char* kWatcher = R"PY(
import json, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
WATCHER = 'org.kde.StatusNotifierWatcher'
items = []
waiting = []

def say(text):
    sys.stdout.write(text + '\n')
    sys.stdout.flush()

class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith('/') else '/StatusNotifierItem'
        name = sender if service.startswith('/') else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        while waiting:
            waiting.pop(0)()

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {'RegisteredStatusNotifierItems': dbus.Array([n + p for n, p in items], signature='s'),
                'IsStatusNotifierHostRegistered': dbus.Boolean(True),
                'ProtocolVersion': dbus.Int32(0)}

name = dbus.service.BusName(WATCHER, bus)
watcher = Watcher(bus, '/StatusNotifierWatcher')

def item():
    n, p = items[-1]
    return bus.get_object(n, p)

def props():
    all = item().GetAll('org.kde.StatusNotifierItem', dbus_interface=dbus.PROPERTIES_IFACE)
    return {k: str(all[k]) for k in ('Id', 'Title', 'Status', 'IconName', 'IconThemePath', 'Menu', 'XAyatanaLabel') if k in all}

def labels(layout, out):
    ident, properties, children = layout
    out.append([int(ident), str(properties.get('label', '')), bool(properties.get('visible', True))])
    for child in children:
        labels(child, out)
    return out

def menu():
    return bus.get_object(items[-1][0], props()['Menu'])

def command(line):
    words = line.split()
    try:
        if words[0] == 'wait':
            if items:
                say('item')
            else:
                waiting.append(lambda: say('item'))
        elif words[0] == 'props':
            say(json.dumps(props()))
        elif words[0] == 'layout':
            revision, layout = menu().GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface='com.canonical.dbusmenu')
            say(json.dumps(labels(layout, [])))
        elif words[0] == 'event':
            menu().Event(dbus.Int32(int(words[1])), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface='com.canonical.dbusmenu')
            say('ok')
        elif words[0] == 'secondary':
            item().SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface='org.kde.StatusNotifierItem')
            say('ok')
        else:
            say('unknown')
    except Exception as e:
        say('failed ' + str(e).replace('\n', ' '))

def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    command(line)
    return True

GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
say('ready')
loop = GLib.MainLoop()
loop.run()
)PY";

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: the child of a process with other threads (GTK's) must not allocate.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() { Stop(); }
  void Stop() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // One line of its output, waiting at most 10 s; "" when none came.
  std::string Line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || from_ < 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    if (to_ < 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return Line();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The session bus of this binary, set in the environment before GTK first connects to it.
class Bus {
 public:
  std::string Start() {
    char tmpl[] = "/tmp/kiv-tray-bus-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "no directory for the bus";
    dir_ = tmpl;
    std::ofstream(dir_ + "/bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << dir_
                                      << "/socket</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                         "<allow own=\"*\"/></policy></busconfig>\n";
    std::ofstream(dir_ + "/watcher.py") << kWatcher;
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address"});
    std::string address = daemon_->Line();
    if (address.empty()) return "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return "";
  }
  // A new watcher stand-in of the bus once it says it is ready; null otherwise, with what it said.
  std::unique_ptr<Child> NewWatcher(std::string* said = nullptr) {
    auto watcher = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", dir_ + "/watcher.py"});
    std::string ready = watcher->Line();
    if (said != nullptr) *said = ready;
    return ready == "ready" ? std::move(watcher) : nullptr;
  }
  // The bus's own watcher stand-in, started anew; "" once it is ready, else why not.
  std::string StartWatcher() {
    std::string ready;
    watcher_ = NewWatcher(&ready);
    return watcher_ ? "" : "the watcher stand-in did not start: '" + ready + "'";
  }
  void StopWatcher() { watcher_.reset(); }
  Child& watcher() { return *watcher_; }
  void Stop() {
    watcher_.reset();
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

 private:
  std::string dir_;
  std::unique_ptr<Child> daemon_, watcher_;
};

}  // namespace kiv::shell::application::traytest

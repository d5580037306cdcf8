// kerosene-players: the native Linux helper through which kerosene-sim (the Linux build, and
// kerosene-sim.exe under Wine, which starts Linux programs natively) acts on the desktop's real
// players and reads their side: MPRIS on the session bus, sink inputs in the sound server.
// One request per run; its answer goes to a file, renamed into place once whole, since Wine
// gives the Windows side no handle to wait on. Its own single thread.
//
//   kerosene-players --out FILE list                    players and streams
//   kerosene-players --out FILE act BUS_NAME METHOD      Play, Pause, Next, Previous, Quit
//   kerosene-players --out FILE volume PID PERCENT       every sink input of the process
#include <dbus/dbus.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs one request and writes its text answer to a file. main picks List, Act or Volume; these
// open a Bus, a Mixer or both for the length of the call and return lines that begin with
// "player", "stream", "ok" or "error". Bus wraps blocking calls on a private session connection,
// while Mixer turns the sound server's callbacks into blocking calls by running its main loop
// until a condition holds or time runs out. The process id is what ties a player on the bus to its
// streams in the mixer. A closing "done" line ends the answer.
constexpr int kCallMs = 2000;   // each bus call's bound
constexpr int kMixerMs = 3000;  // the sound server's connection and each of its operations
constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";

// Words of the answer are kept free of spaces and line ends; a bus value is another
// program's word.
std::string Word(const std::string& text) {
  std::string out;
  // Cut to 256 bytes first, then replaced one for one: "My Player" becomes "My_Player".
  for (char c : text.substr(0, 256))
    out += (c == ' ' || c == '\n' || c == '\r' || c == '\t') ? '_' : c;
  // An empty value becomes "-" so that the line keeps its number of fields when split on spaces.
  return out.empty() ? "-" : out;
}

// The rest of a line: the text without line ends, at most 256 bytes.
std::string Line(const std::string& text) {
  // Spaces stay, so this text can only be the last field of a line.
  std::string out;
  for (char c : text.substr(0, 256)) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Owns one private session-bus connection. Open must succeed before any other method is called.
// Property, Title and Act take a player's name without kPrefix, as Players returns it; Owner and
// Pid take the full bus name.
class Bus {
 public:
  bool Open(std::string* error) {
    DBusError e;
    dbus_error_init(&e);
    connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (connection_ == nullptr) {
      *error = std::string("no session bus: ") + (e.message ? e.message : "?");
      dbus_error_free(&e);
      return false;
    }
    // A connection from dbus_bus_get_private ends the process on disconnect by default; that would
    // happen before the answer file is written.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    return true;
  }
  ~Bus() {
    if (connection_ != nullptr) {
      // A private connection must be closed before its last reference is dropped.
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  // The reply, or null (and its message in error).
  DBusMessage* Call(DBusMessage* call, std::string* error) {
    DBusError e;
    dbus_error_init(&e);
    // Blocks for at most kCallMs. An error reply also comes back as null, with its text in e.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, kCallMs, &e);
    // Call takes over the caller's reference, so callers must not use or release the message
    // afterwards.
    dbus_message_unref(call);
    if (reply == nullptr) {
      *error = e.message ? e.message : "no answer";
      dbus_error_free(&e);
    }
    return reply;
  }
  DBusMessage* BusCall(const char* method, const std::string& name, std::string* error) {
    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    // An empty name means the method takes no argument, as with ListNames.
    if (!name.empty()) {
      const char* text = name.c_str();
      dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    }
    return Call(call, error);
  }
  // Names come back without the prefix: "org.mpris.MediaPlayer2.foo" yields "foo". A failed call
  // gives an empty list, the same as no players.
  std::vector<std::string> Players() {
    std::vector<std::string> players;
    std::string error;
    DBusMessage* reply = BusCall("ListNames", "", &error);
    if (reply == nullptr) return players;
    DBusMessageIter it, array;
    if (dbus_message_iter_init(reply, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &array);
      while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&array, &name);
        // sizeof counts the terminating null, so 1 is taken off both to compare and to skip the
        // prefix.
        if (name != nullptr && std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0)
          players.push_back(name + sizeof(kPrefix) - 1);
        dbus_message_iter_next(&array);
      }
    }
    dbus_message_unref(reply);
    return players;
  }
  // The unique connection name behind a well-known one, such as ":1.52", or "" when the call
  // fails.
  std::string Owner(const std::string& bus_name) {
    std::string error, owner;
    if (DBusMessage* reply = BusCall("GetNameOwner", bus_name, &error)) {
      const char* text = nullptr;
      // The text points into the reply, so it is copied before the reply is released.
      if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text)
        owner = text;
      dbus_message_unref(reply);
    }
    return owner;
  }
  // 0 stands for an unknown process, both when the call fails and when the reply has another type.
  unsigned Pid(const std::string& bus_name) {
    std::string error;
    dbus_uint32_t pid = 0;
    if (DBusMessage* reply = BusCall("GetConnectionUnixProcessID", bus_name, &error)) {
      if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
        pid = 0;
      dbus_message_unref(reply);
    }
    return pid;
  }
  // A string property of the player, or "".
  std::string Property(const std::string& bus_name, const char* interface, const char* property) {
    DBusMessage* call =
        dbus_message_new_method_call((kPrefix + bus_name).c_str(), "/org/mpris/MediaPlayer2",
                                     "org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    std::string error, value;
    if (DBusMessage* reply = Call(call, &error)) {
      DBusMessageIter it, variant;
      if (dbus_message_iter_init(reply, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        // Properties.Get wraps its result in a variant, so the string sits one level down.
        dbus_message_iter_recurse(&it, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
          const char* text = nullptr;
          dbus_message_iter_get_basic(&variant, &text);
          if (text != nullptr) value = text;
        }
      }
      dbus_message_unref(reply);
    }
    return value;
  }
  // xesam:title of its Metadata, or "".
  std::string Title(const std::string& bus_name) {
    const char* interface = "org.mpris.MediaPlayer2.Player";
    const char* property = "Metadata";
    DBusMessage* call =
        dbus_message_new_method_call((kPrefix + bus_name).c_str(), "/org/mpris/MediaPlayer2",
                                     "org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    std::string error, title;
    DBusMessage* reply = Call(call, &error);
    if (reply == nullptr) return title;
    // One iterator per level: the reply, its variant, the array of entries, one entry's key and
    // value, and the variant around that value.
    DBusMessageIter it, variant, array, entry, value;
    if (dbus_message_iter_init(reply, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&variant, &array);
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
          dbus_message_iter_recurse(&array, &entry);
          const char* key = nullptr;
          if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            // The order of these tests matters: the entry iterator moves from key to value only
            // once the key has matched, and the value's type is checked before it is opened. A
            // title that is not a string is passed over.
            if (key != nullptr && std::strcmp(key, "xesam:title") == 0 &&
                dbus_message_iter_next(&entry) &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
              dbus_message_iter_recurse(&entry, &value);
              if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
                const char* text = nullptr;
                dbus_message_iter_get_basic(&value, &text);
                if (text != nullptr) title = text;
              }
            }
          }
          dbus_message_iter_next(&array);
        }
      }
    }
    dbus_message_unref(reply);
    return title;
  }
  bool Act(const std::string& bus_name, const std::string& method, std::string* error) {
    // Quit belongs to the root MPRIS interface; the other accepted methods belong to the Player
    // interface.
    const bool root = method == "Quit";
    DBusMessage* call = dbus_message_new_method_call(
        (kPrefix + bus_name).c_str(), "/org/mpris/MediaPlayer2",
        root ? "org.mpris.MediaPlayer2" : "org.mpris.MediaPlayer2.Player", method.c_str());
    // Success means that the player replied without an error within the time limit, not that its
    // playback state has changed.
    DBusMessage* reply = Call(call, error);
    if (reply == nullptr) return false;
    dbus_message_unref(reply);
    return true;
  }

 private:
  DBusConnection* connection_ = nullptr;
};

// A copy of one sink input's state. index is the server's own number for it, pid is 0 when
// unknown, and volume is kept because SetVolume needs the stream's channel count.
struct Stream {
  uint32_t index;
  unsigned pid;
  int percent;
  pa_cvolume volume;
};

// The sound server's sink inputs, each with its process (the stream's own, else its client's,
// as a PipeWire server names it); every wait bounded.
class Mixer {
 public:
  ~Mixer() {
    if (context_ != nullptr) {
      // The context runs on the loop's API, so it is disconnected and released before the loop is
      // freed.
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  bool Open(std::string* error) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "kerosene-players");
    // NOAUTOSPAWN keeps this helper from starting a sound server when none is running.
    if (context_ == nullptr ||
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *error = "no sound server";
      return false;
    }
    // Also stops on a failed or terminated context, to avoid waiting out the full limit; the state
    // is therefore checked again below.
    const bool ready = Until([&] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      *error = "no sound server";
      return false;
    }
    return true;
  }
  std::vector<Stream> Streams() {
    clients_.clear();
    streams_.clear();
    // Both lists are gathered before they are joined, as a stream refers to its client only by
    // number.
    Wait(pa_context_get_client_info_list(context_, &Mixer::OnClient, this));
    Wait(pa_context_get_sink_input_info_list(context_, &Mixer::OnStream, this));
    // Here stream is a position in streams_, not the server's index. A stream with pid 0 whose
    // client reported 1234 becomes 1234; one with a pid of its own keeps it. The count test stops
    // the lookup from adding an entry for an unknown client.
    for (auto& [stream, client] : stream_clients_)
      if (streams_[stream].pid == 0 && clients_.count(client))
        streams_[stream].pid = clients_[client];
    return streams_;
  }
  bool SetVolume(const Stream& stream, int percent) {
    pa_cvolume volume = stream.volume;
    // Gives each channel the same level, so a left-right balance is not kept. PA_VOLUME_NORM is
    // 65536, so 33 percent is 21626.88, and adding 0.5 before the cast rounds it to 21627.
    pa_cvolume_set(
        &volume, volume.channels,
        static_cast<pa_volume_t>(static_cast<double>(PA_VOLUME_NORM) * percent / 100.0 + 0.5));
    // Cleared first, so that a timeout or a request that could not be sent does not report the
    // previous call's success.
    ok_ = false;
    Wait(pa_context_set_sink_input_volume(context_, stream.index, &volume, &Mixer::OnDone, this));
    return ok_;
  }

 private:
  // Turns the main loop until done() holds. Callbacks run inside the dispatch step on this same
  // thread, so the members they fill need no lock. False means the time ran out or the loop
  // failed.
  template <class Done>
  bool Until(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMixerMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // At most 10 ms a turn, so the bound is kept even when the server stays silent.
      if (pa_mainloop_prepare(loop_, 10000) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }
  // Takes over the operation's reference; null means the request could not be issued. Returns
  // nothing, so after a timeout the caller goes on with whatever the callbacks have delivered.
  void Wait(pa_operation* op) {
    if (op == nullptr) return;
    Until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After a timeout this keeps the callback from running later with a pointer to this Mixer.
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  // The property is decimal text; a missing or non-numeric one gives 0, the mark for unknown.
  static unsigned PidOf(pa_proplist* list) {
    const char* text = list ? pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
  }
  // List callbacks run once per item, then once more with eol set and no item; that last call,
  // also used for errors, is skipped.
  static void OnClient(pa_context*, const pa_client_info* info, int eol, void* self) {
    if (eol == 0 && info != nullptr)
      static_cast<Mixer*>(self)->clients_[info->index] = PidOf(info->proplist);
  }
  static void OnStream(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    if (eol != 0 || info == nullptr) return;
    Mixer& m = *static_cast<Mixer*>(self);
    // The loudest channel stands for the stream, rounded to a whole percent: 21627 reads back as
    // 33. A boosted stream can exceed 100.
    const int percent = static_cast<int>(
        (static_cast<double>(pa_cvolume_max(&info->volume)) * 100.0 / PA_VOLUME_NORM) + 0.5);
    m.streams_.push_back({info->index, PidOf(info->proplist), percent, info->volume});
    // Must follow the push_back, since the new stream's position is size() - 1.
    m.stream_clients_.emplace_back(m.streams_.size() - 1, info->client);
  }
  static void OnDone(pa_context*, int success, void* self) {
    static_cast<Mixer*>(self)->ok_ = success != 0;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::map<uint32_t, unsigned> clients_;
  std::vector<Stream> streams_;
  std::vector<std::pair<size_t, uint32_t>> stream_clients_;
  bool ok_ = false;
};

// Without a session bus the answer is only an error line. Without a sound server the player lines
// are still returned and the stream lines are left out.
std::string List() {
  std::string out, error;
  Bus bus;
  if (!bus.Open(&error)) return "error " + error + "\n";
  for (const std::string& name : bus.Players()) {
    const std::string full = kPrefix + name;
    // The fields are name, owner, pid, playback status, desktop entry and title, for example
    // "player foo :1.52 4321 Playing foo Some title". The reader depends on this order, with the
    // free text last.
    out += "player " + Word(name) + " " + Word(bus.Owner(full)) + " " +
           std::to_string(bus.Pid(full)) + " " +
           Word(bus.Property(name, "org.mpris.MediaPlayer2.Player", "PlaybackStatus")) + " " +
           Word(bus.Property(name, "org.mpris.MediaPlayer2", "DesktopEntry")) + " " +
           Line(bus.Title(name)) + "\n";
  }
  Mixer mixer;
  if (mixer.Open(&error)) {
    for (const Stream& s : mixer.Streams())
      out += "stream " + std::to_string(s.pid) + " " + std::to_string(s.percent) + "\n";
  }
  return out;
}

std::string Act(const std::string& bus_name, const std::string& method) {
  static const char* const kMethods[] = {"Play", "Pause", "Next", "Previous", "Quit"};
  bool known = false;
  // The match is exact and case-sensitive, so "play" is refused before the bus is opened.
  for (const char* m : kMethods) known = known || method == m;
  if (!known) return "error no such method " + Word(method) + "\n";
  std::string error;
  Bus bus;
  // If Open fails, Act is skipped and error holds the message of the step that failed.
  if (!bus.Open(&error) || !bus.Act(bus_name, method, &error)) return "error " + error + "\n";
  return "ok\n";
}

std::string Volume(const std::string& pid_text, const std::string& percent_text) {
  const unsigned pid = static_cast<unsigned>(std::strtoul(pid_text.c_str(), nullptr, 10));
  const int percent = std::atoi(percent_text.c_str());
  // Text that is not a number parses as pid 0 and is refused here. Pid 0 must not get through,
  // because it would match the streams whose process is unknown.
  if (pid == 0 || percent < 0 || percent > 100) return "error bad volume request\n";
  std::string error;
  Mixer mixer;
  if (!mixer.Open(&error)) return "error " + error + "\n";
  int set = 0;
  // Streams returns a copy, so the loop is unaffected by what SetVolume does inside the Mixer. A
  // process may own several streams, and set counts those the server confirmed.
  for (const Stream& s : mixer.Streams())
    if (s.pid == pid && mixer.SetVolume(s, percent)) ++set;
  if (set == 0) return "error no stream of the player's process in the sound server\n";
  return "ok " + std::to_string(set) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Without an output file there is nowhere to put an answer, so usage goes to stderr and the exit
  // code is 2.
  if (argc < 4 || std::strcmp(argv[1], "--out") != 0) {
    std::fprintf(stderr,
                 "usage: kerosene-players --out FILE list|act BUS METHOD|volume PID PERCENT\n");
    return 2;
  }
  const std::string file = argv[2], verb = argv[3];
  std::string answer;
  if (verb == "list" && argc == 4) {
    answer = List();
  } else if (verb == "act" && argc == 6) {
    answer = Act(argv[4], argv[5]);
  } else if (verb == "volume" && argc == 6) {
    answer = Volume(argv[4], argv[5]);
  } else {
    // A malformed request is still answered through the file, and the exit code is 0 once that is
    // delivered: the code reports delivery, not the request's outcome.
    answer = "error bad request\n";
  }
  answer += "done\n";
  // Whole or not at all: the reader takes the file once it is there.
  const std::string part = file + ".part";
  // The part file sits beside the target, so the rename stays within one file system and replaces
  // the target in one step.
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) return 1;
  const bool written = std::fwrite(answer.data(), 1, answer.size(), f) == answer.size();
  // fclose comes first so that the file is closed even after a short write, and because buffered
  // data may fail only when flushed. The rename is reached only if both succeeded.
  if (std::fclose(f) != 0 || !written || std::rename(part.c_str(), file.c_str()) != 0) return 1;
  return 0;
}

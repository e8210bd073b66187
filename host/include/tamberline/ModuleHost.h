// ModuleHost runs a game described by a manifest: for each module it creates an
// endpoint on this process's bus, loads the module's plugin (ModulePlugin::load),
// initializes the module with its configuration and serves it (ModuleService);
// with the manifest's "nats" member it also joins the bus to NATS (NatsBridge).
//
// Hot reload: the host watches each plugin file (inotify on every folder on the
// way to it, as named and through its links: a close after writing, a rename
// onto its name, a link retargeted, a folder removed and made again as a clean
// rebuild or a checkout does) and reloads the module when the file changed;
// reloadChanged does the same for every module on demand (the program calls it
// on SIGHUP). A module whose file is gone keeps serving, and one warning line per
// disappearance says so (after a quiet second, so that a linker removing its
// output before writing it anew is not taken for it). A reload loads a private
// snapshot of the new file, creates the new module and initializes it with the
// configuration, then, between two requests (and two ticks) of that module: saves
// the old module's state, restores it into the new one (a module that offers no
// state is only initialized), and swaps. Requests
// arriving meanwhile wait and are answered by the new version. Any failure keeps
// the old version serving, writes one warning line, counts "reload_failures" and
// sets "last_reload_error"; nothing of the failed version stays loaded.
//
// With the manifest's "clock" member the host also runs the game in ticks (see
// "A game that runs" in the README): modules that implement ITickingModule hear
// their listened topics and take their ticks, each tick a barrier; each reply to
// a request gains {"stamp": {"tick", "place"}}, the tick after which the module
// applied it and its place among the requests it applied since; the control topic
// answers status, pause, resume, step, set_rate and checkpoint (each module's
// saved state, the tick, and what the clock carries between ticks, taken between
// two ticks; see ModuleHostOptions::checkpoint); a reload swaps a module
// between two of its ticks. Without "clock" none of this exists.
//
// The host owns its endpoints, services, plugins and bridge. Thread-safe: reload,
// reloadChanged and getStats may be called from any thread; reloads run one at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Error.h"
#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/Manifest.h"

namespace tamberline {

// How a ModuleHost runs, beside what its manifest says.
struct ModuleHostOptions {
    bool watchPlugins = true;      // reload on file changes (inotify)
    bool applyLogSettings = true;  // hand the manifest's "logs" to setLogSettings
    // A module's endpoint is `<endpointPrefix><module name>`; a bus id (and its
    // logger's name) serves once per process, so a second host in one process
    // needs a prefix of its own.
    std::string endpointPrefix = "host-";
    // With a "clock": the clock pauses itself once this tick is done (a resume
    // goes on); 0: never.
    uint64_t pauseAtTick = 0;
    // A checkpoint to start from: the "checkpoint" member of the clock's
    // checkpoint reply (see "A game that runs" in the README). Each module's state
    // is restored before anything is served and, with a clock, the game goes on
    // from its tick: the next reply of a module is stamped with the place after
    // the checkpoint's, and the messages the last tick published are heard in the
    // next. Null: a fresh start. One that does not fit the manifest (a module it
    // lacks, a stateful module without a state) is refused with
    // std::invalid_argument, a state a module refuses with std::runtime_error
    // naming the module.
    nlohmann::json checkpoint;
    // With a "journal": go on from the journal (its last checkpoint and the
    // requests after it) instead of creating a new one, which refuses an
    // existing file.
    bool resume = false;
    // With resume: the module the dead host died in while it applied a request
    // on `diedOnTopic`, as its crash line named them (a supervisor passes them
    // on). That request is marked poisoned in the journal, and the same request
    // sent again (module, topic and content alike; its request_id and reply_to
    // aside) is refused at once with "request refused: it stopped the module",
    // as every poisoned one of the journal's life is. Empty: none known.
    std::string diedInModule;
    std::string diedOnTopic;  ///< see diedInModule
};

// A journal the host cannot use: it exists already (without resume), belongs to
// another manifest, is truncated or damaged, or a module refuses the state its
// last checkpoint holds. The file is then left as it was.
class TAMBERLINE_API JournalRefusedError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
    ~JournalRefusedError() override;
};

class TAMBERLINE_API ModuleHost {
  public:
    // Starts every module of `manifest` (startModule), then the bridges (claiming
    // the role of each module of one instance first), then the watch. Throws
    // ModuleStartError (a PluginError) when a module cannot be started, naming
    // it, its plugin and the phase; what the bus throws for a topic,
    // std::runtime_error when the bridge cannot connect or another host holds a
    // module's role, a password or token file or variable
    // cannot be read (the file or variable named, never the secret) or NATS support is not built
    // in, and what NatsBridge throws for its options; nothing keeps running
    // after a throw.
    explicit ModuleHost(const Manifest& manifest, ModuleHostOptions options = {});
    // Stops (see stop) and shuts every module down.
    ~ModuleHost();

    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // What the constructor checks of `manifest` that readManifest does not, short
    // of starting a module or connecting: each NATS password or token file or
    // variable can be read, and NATS support is built in when asked for. Throws
    // the std::runtime_error the constructor would.
    static void checkSecrets(const Manifest& manifest);

    // The calls into plugins, in any host of this process, that ran past their
    // deadline and have not returned yet ("initialize of module 'map' (a
    // reload)"): their threads still run the plugins' code, so a program that
    // has any should end with _exit rather than run its static destructors.
    static std::vector<std::string> callsPastDeadline();

    // Reloads the module named `name` from its plugin file now. Returns true when
    // the new version serves, false when the reload failed (logged and counted).
    // Throws std::invalid_argument for a name the manifest does not hold.
    bool reload(const std::string& name);
    // Reloads every module whose plugin file changed (device, inode, size or
    // modification time) since its last reload attempt; returns how many reloads
    // succeeded.
    size_t reloadChanged();

    // Stops watching, stops taking requests from NATS, stops every service
    // (each finishes the request in hand), then sends what the bridges hold
    // (waiting at most 2 s) and leaves NATS. A module still in a call after the
    // manifest's stop deadline is left in it (its service is stuck; getStats
    // lists it under "stuck").
    // getStats still answers afterwards; reloads after it run on the caller.
    // Idempotent.
    void stop();

    // `{"modules": {<name>: {"served", "failed", "queued", "reloads",
    // "reload_failures", "last_reload_error"}}, "nats": {...}, "clock": {...}}`:
    // per module its counters ("last_reload_error" null until a failure; frozen
    // once stopped; "stuck" true while in a call past its deadline), "stuck"
    // (what is in a call past its deadline, when anything is), "nats" only when bridged (the
    // counters of the host's bridges added up, each queue group's own under "groups"), and "clock"
    // (tick, time, mode, rate_hz, lateness, ticks_skipped and per module its
    // tick figures) only with a clock.
    nlohmann::json getStats() const;

  private:
    struct TAMBERLINE_LOCAL State;
    std::unique_ptr<State> state;
};

}  // namespace tamberline

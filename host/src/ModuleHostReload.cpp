// Reloading a hosted module when its plugin file changes, or when asked: the
// new version is made and initialized aside, the old one's state carried into
// it, and only then does it take over; any failure leaves the old one serving.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ModuleHostState.h"
#include "PluginCall.h"
#include "tamberline/ModulePlugin.h"

namespace tamberline {
namespace details {

Fingerprint fingerprintOf(const std::string& path) {
    struct stat info {};
    Fingerprint print;
    if (::stat(path.c_str(), &info) == 0) {
        print = {info.st_dev, info.st_ino, info.st_size,
                 static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return print;
}

void disposeOf(std::unique_ptr<HostedModule>& module) {
    if (module) {
        try {
            module->shutdown();
        } catch (...) {
            // Never served; it goes either way.
        }
        module.reset();
    }
}

void disposeOf(Newcomer& newcomer) {
    disposeOf(newcomer.module);
}

}  // namespace details

namespace {

using details::disposeOf;
using details::fingerprintOf;
using details::Newcomer;
using nlohmann::json;

// Runs one stage of a reload, naming the stage in what it throws.
template <typename Stage>
auto stage(const char* name, Stage&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const PluginError&) {
        throw;
    } catch (const details::CallTimedOut&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(name) + " threw: " + error.what());
    }
}

// The module that is to take over: made by `plugin` and initialized with
// `config`, before the module it replaces is held, so that the hold (and the
// ticks of a clocked game behind it) lasts only as long as the state's carrying.
// Each call runs within `deadline` on a thread of its own: past it the reload
// fails, the old module serving all along.
std::shared_ptr<Newcomer> successor(const std::shared_ptr<ModulePlugin>& plugin, const json& config,
                                    const std::string& name, std::chrono::milliseconds deadline) {
    auto next = std::make_shared<Newcomer>();
    const std::string of = " of module '" + name + "' (a reload)";
    details::callOrGiveUp(
        "create" + of, deadline, [next, plugin] { next->module = plugin->create(); },
        [next] { disposeOf(*next); });
    stage("initialize", [&] {
        details::callOrGiveUp(
            "initialize" + of, deadline, [next, config] { next->module->initialize(config); },
            [next] { next->module.reset(); });
        return 0;
    });
    return next;
}

// Carries `current`'s state into `next` when both carry one; on a failure `next`
// is shut down and the error thrown. The old module's saveState runs here, on
// its serving thread, which watches it against its deadline; the new one's
// restoreState within `deadline` on a thread of its own.
void carryState(HostedModule& current, const std::shared_ptr<Newcomer>& next,
                const std::string& name, std::chrono::milliseconds deadline,
                std::atomic<bool>& saving) {
    const std::string of = " of module '" + name + "' (a reload)";
    const auto dispose = [next] { disposeOf(*next); };
    try {
        std::optional<json> carried;
        if (current.hasState()) {
            saving = true;
            carried = stage("saveState", [&] { return current.saveState(); });
            saving = false;
        }
        if (carried && next->module->hasState()) {
            stage("restoreState", [&] {
                details::callOrGiveUp(
                    "restoreState" + of, deadline,
                    [next, carried] { next->module->restoreState(*carried); }, dispose);
                return 0;
            });
        }
    } catch (const details::CallTimedOut&) {
        throw;  // the call's thread disposes of it
    } catch (...) {
        // Leaving anyway: the carrying's error is the one to report.
        details::callWithin("shutdown" + of, deadline, dispose);
        throw;
    }
}

}  // namespace

bool ModuleHost::State::reload(Hosted& hosted) {
    std::lock_guard<std::timed_mutex> lock(reloadMutex);
    hosted.attempted = fingerprintOf(hosted.declared.plugin);
    std::shared_ptr<std::atomic<bool>> saving;
    try {
        const std::shared_ptr<ModulePlugin> plugin = ModulePlugin::load(hosted.declared.plugin);
        const std::string& name = hosted.declared.name;
        const std::chrono::milliseconds deadline(hosted.declared.limits.callDeadlineMs);
        std::shared_ptr<Newcomer> next = successor(plugin, hosted.declared.config, name, deadline);
        // By value: a replacement given up on may still run on the serving thread.
        Hosted* const target = &hosted;
        // Past the deadline, the call the old version is still in is named.
        saving = std::make_shared<std::atomic<bool>>(false);
        hosted.service->replaceModule([next, target, deadline, saving](HostedModule& current) {
            carryState(current, next, target->declared.name, deadline, *saving);
            if (target->stamp) {
                ++target->stamp->generation;  // held as the clock holds it
            }
            return std::move(next->module);
        });
    } catch (const std::exception& error) {
        const std::string why = saving && *saving
                                    ? "saveState of module '" + hosted.declared.name +
                                          "' (a reload) did not return: " + error.what()
                                    : std::string(error.what());
        {
            std::lock_guard<std::mutex> counters(statsMutex);
            ++hosted.failures;
            hosted.lastError = why;
        }
        logger->warn("reload of module '{}' failed, the old version keeps serving: {}",
                     hosted.declared.name, why);
        return false;
    }
    {
        std::lock_guard<std::mutex> counters(statsMutex);
        ++hosted.reloads;
    }
    logger->info("module '{}' reloaded from {}", hosted.declared.name, hosted.declared.plugin);
    return true;
}

void ModuleHost::State::startWatching() {
    std::vector<std::string> paths;
    for (const auto& hosted : modules) {
        paths.push_back(hosted->declared.plugin);
    }
    watch = std::make_unique<host_detail::PluginWatch>(
        std::move(paths), [this](host_detail::PluginWatch::Reason reason) {
            for (const auto& hosted : modules) {
                reloadIfChanged(*hosted, reason == host_detail::PluginWatch::Reason::Settle);
            }
        });
}

std::optional<bool> ModuleHost::State::reloadIfChanged(Hosted& hosted, bool sayIfGone) {
    {
        std::lock_guard<std::timed_mutex> lock(reloadMutex);
        const Fingerprint now = fingerprintOf(hosted.declared.plugin);
        if (now.missing()) {
            if (sayIfGone && !hosted.goneSaid) {
                hosted.goneSaid = true;
                logger->warn(
                    "plugin file {} of module '{}' is gone; the loaded version keeps "
                    "serving",
                    hosted.declared.plugin, hosted.declared.name);
            }
            return std::nullopt;
        }
        hosted.goneSaid = false;
        if (now == hosted.attempted) {
            return std::nullopt;
        }
    }
    return reload(hosted);
}

void ModuleHost::State::stopWatching() {
    std::lock_guard<std::mutex> lock(watchMutex);
    if (watch) {
        watch->stop();
    }
}

}  // namespace tamberline

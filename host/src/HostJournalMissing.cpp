// The host's journal in a build without SQLite (no tamberline::record): a
// manifest with a "journal" is refused when the host starts.
#include "HostJournal.h"

#include "tamberline/ModuleHost.h"

namespace tamberline::details {

struct HostJournal::Impl {};

HostJournal::HostJournal(const Manifest&, const ModuleHostOptions&,
                         std::shared_ptr<spdlog::logger>) {
    throw JournalRefusedError(
        "this build of the host has no journal (it was built without SQLite)");
}

HostJournal::~HostJournal() = default;

std::shared_ptr<ModuleService::RequestJournal> HostJournal::hookFor(const std::string&,
                                                                    TickStamp*) {
    return nullptr;
}

GameClock::Options HostJournal::clockOptions(GameClock::Options options) {
    return options;
}

std::optional<HostCheckpoint> HostJournal::restore(std::vector<JournaledModule>,
                                                   std::optional<HostCheckpoint> given) {
    return given;
}

void HostJournal::attach(GameClock*) {}

void HostJournal::sendRefusals(IIO&) {}

void HostJournal::finalCheckpoint() {}

nlohmann::json HostJournal::stats() const {
    return nullptr;
}

}  // namespace tamberline::details

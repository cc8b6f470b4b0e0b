/*
 * Gives each connection event its name for logs and counters.
 */
#include "query/connection_events.h"

namespace ks {

std::string_view ConnectionStateName(ConnectionState s) {
    switch (s) {
        case ConnectionState::OpenSyn: return "OpenSyn";
        case ConnectionState::OpenNoSyn: return "OpenNoSyn";
        case ConnectionState::OpenHint: return "OpenHint";
        case ConnectionState::CloseFin: return "CloseFin";
        case ConnectionState::CloseRst: return "CloseRst";
        case ConnectionState::CloseLru: return "CloseLru";
        case ConnectionState::CloseHint: return "CloseHint";
        case ConnectionState::CloseDecoder: return "CloseDecoder";
        case ConnectionState::Encrypted: return "Encrypted";
    }
    // Reached only for a value outside the nine codes, such as 0 cast to the enum.
    return "unknown";
}

}  // namespace ks

#include "cli/exit_status.h"

namespace mappack {

// Every kind is named in each table, so a new kind is a decision in both.

int mappackStatus(const Result<MapEnd>& end) {
    if (end) {
        switch (*end) {
            case MapEnd::Packaged:
            case MapEnd::HelpShown: return 0;
            case MapEnd::NoMapGiven: return 1;
        }
        return 2;
    }
    switch (end.error().kind) {
        case FailureKind::Usage:
        case FailureKind::Refused:
        case FailureKind::Trouble: return 2;
    }
    return 2;
}

int openStatus(const Result<>& end) {
    if (end) return 0;
    switch (end.error().kind) {
        case FailureKind::Refused: return 1;
        case FailureKind::Usage:
        case FailureKind::Trouble: return 2;
    }
    return 2;
}

// The opener's statuses: a patch is held or refused as a package is.
int patchStatus(const Result<>& end) { return openStatus(end); }

}  // namespace mappack

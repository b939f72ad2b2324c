/*
 * Decides, for the calling thread, which OS calls a test makes fail or come back short. OsFaultArm
 * installs the wrapper and resets the thread's state; OsFaultCheck then counts a call by its kind
 * and compares the count with the plan. seam::PlanAllows turns that answer into a plain yes or no
 * for the memory files' calls. Nothing is counted while disarmed, and disarming also clears the
 * counts and the fired mark.
 */
#include "qvos_win/os_fault.h"

#include "qvos_win/seam_files.h"

namespace qv {
namespace {

struct FaultState {
    bool armed = false;
    bool fired = false;
    OsFaultPlan plan;
    uint64_t calls[static_cast<int>(OsCallKind::kCount)] = {};
};

thread_local FaultState g_fault;

}  // namespace

void OsFaultArm(const OsFaultPlan& plan) {
    InstallTestCalls();
    g_fault = FaultState{};
    g_fault.plan = plan;
    g_fault.armed = true;
}

void OsFaultDisarm() { g_fault = FaultState{}; }

bool OsFaultFired() { return g_fault.fired; }

uint64_t OsFaultCalls(OsCallKind kind) {
    return kind < OsCallKind::kCount ? g_fault.calls[static_cast<int>(kind)] : 0;
}

OsFaultAction OsFaultCheck(OsCallKind kind, uint32_t* windows_error) {
    if (!g_fault.armed) [[likely]]
        return OsFaultAction::kProceed;
    uint64_t count = ++g_fault.calls[static_cast<int>(kind)];
    const OsFaultPlan& plan = g_fault.plan;
    // Subtracting keeps a huge repeat from overflowing: with nth 3 and repeat 2, calls 3 and 4 are
    // hit, while call 5 gives 5 - 3 >= 2 and proceeds.
    if (kind != plan.kind || plan.nth == 0 || count < plan.nth || count - plan.nth >= plan.repeat)
        return OsFaultAction::kProceed;
    g_fault.fired = true;
    if (g_fault.plan.short_transfer && (kind == OsCallKind::kRead || kind == OsCallKind::kWrite))
        return OsFaultAction::kShort;
    *windows_error = g_fault.plan.windows_error;
    return OsFaultAction::kFail;
}

namespace seam {

bool PlanAllows(OsCallKind kind, bool* short_transfer) {
    uint32_t error = 0;
    switch (OsFaultCheck(kind, &error)) {
    case OsFaultAction::kProceed: return true;
    case OsFaultAction::kShort:
        if (short_transfer) *short_transfer = true;
        return true;
    case OsFaultAction::kFail: break;
    }
    // A failed allocation leaves the thread's last error as it was.
    if (kind != OsCallKind::kAllocate) OsSetLastError(error);
    return false;
}

}  // namespace seam
}  // namespace qv

// timer.device: a request that, performed with DoIO, blocks for its time.
#include <new>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

TimeRequest* CreateTimeRequest(MsgPort* replyPort) {
    if (ShouldFail(Fault::CreateIORequest) || !replyPort) return nullptr;
    auto* request = new (std::nothrow) TimeRequest{};
    if (request) request->replyPort = replyPort;
    return request;
}

void DeleteTimeRequest(TimeRequest* request) { delete request; }

int32_t OpenTimerDevice(uint32_t unit, TimeRequest* request) {
    constexpr int32_t kOpenFailed = -1;  // IOERR_OPENFAIL
    if (!request || ShouldFail(Fault::OpenTimerDevice) || unit != UNIT_MICROHZ) return kOpenFailed;
    request->deviceOpen = true;
    return 0;
}

void CloseTimerDevice(TimeRequest* request) {
    if (request) request->deviceOpen = false;
}

int32_t DoIO(TimeRequest* request) {
    constexpr int32_t kNoCommand = -3;  // IOERR_NOCMD
    if (!request || !request->deviceOpen || request->command != TR_ADDREQUEST) return kNoCommand;
    detail::SleepFor(request->seconds, static_cast<int64_t>(request->microseconds) * 1000);
    return 0;
}

// The request's time, or less when the event is raised: a rest that a stop
// request cuts short.
int32_t WaitTimerOrEvent(TimeRequest* request, Event* event, uint64_t seen) {
    constexpr int32_t kNoCommand = -3;  // IOERR_NOCMD
    if (!request || !request->deviceOpen || request->command != TR_ADDREQUEST || !event) return kNoCommand;
    const int64_t micros = static_cast<int64_t>(request->seconds) * 1000000 + request->microseconds;
    return WaitEvent(event, seen, micros) ? 1 : 0;
}

}  // namespace platform

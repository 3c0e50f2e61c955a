// exec message ports and semaphores over a mutex and a condition variable.
#include <mutex>
#include <new>

#include "internal.h"
#include "platform/faults.h"

namespace platform {

MsgPort* CreateMsgPort() {
    if (ShouldFail(Fault::CreateMsgPort)) return nullptr;
    return new (std::nothrow) MsgPort;
}

void DeleteMsgPort(MsgPort* port) { delete port; }

void PutMsg(MsgPort* port, Message* message) {
    std::lock_guard guard(port->lock);
    message->succ = nullptr;
    if (port->tail)
        port->tail->succ = message;
    else
        port->head = message;
    port->tail = message;
    port->signal = true;
    // Notify while still holding the lock: the receiver may delete the port as
    // soon as it has the message, and must not find us still touching it.
    port->arrived.notify_all();
}

Message* GetMsg(MsgPort* port) {
    std::lock_guard guard(port->lock);
    Message* message = port->head;
    if (message) {
        port->head = message->succ;
        if (!port->head) port->tail = nullptr;
        message->succ = nullptr;
    }
    return message;
}

void ReplyMsg(Message* message) {
    // A message without a reply port is simply given back to its owner.
    if (message->replyPort) PutMsg(message->replyPort, message);
}

MsgPort* WaitPort(MsgPort* port) {
    std::unique_lock guard(port->lock);
    if (port->head) return port;
    port->arrived.wait(guard, [port] { return port->head != nullptr; });
    // As with exec's Wait(), a wait that had to block consumes the signal that
    // woke it; one that found a message already queued leaves it alone.
    port->signal = false;
    return port;
}

bool TestAndClearPortSignal(MsgPort* port) {
    std::lock_guard guard(port->lock);
    const bool wasSet = port->signal;
    port->signal = false;
    return wasSet;
}

// ---------------------------------------------------------------------------
// Semaphores: the holding thread may obtain one again; each obtain needs its
// own release.
struct SignalSemaphore {
    std::recursive_mutex mutex;
};

SignalSemaphore* CreateSemaphore() {
    void* block = AllocVec(sizeof(SignalSemaphore), MEMF_PUBLIC | MEMF_CLEAR);
    if (!block) return nullptr;
    return new (block) SignalSemaphore;
}

void DeleteSemaphore(SignalSemaphore* semaphore) {
    if (!semaphore) return;
    semaphore->~SignalSemaphore();
    FreeVec(semaphore);
}

void ObtainSemaphore(SignalSemaphore* semaphore) { semaphore->mutex.lock(); }

void ReleaseSemaphore(SignalSemaphore* semaphore) { semaphore->mutex.unlock(); }

}  // namespace platform

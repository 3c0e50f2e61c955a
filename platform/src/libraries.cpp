// exec libraries and interfaces: dos.library and bsdsocket.library.
#include <cstring>
#include <new>

#include "internal.h"
#include "platform/faults.h"

namespace platform {
namespace {

// One entry for each library name that OpenLibrary accepts. The two faults let a test make opening
// or GetInterface fail for that library alone.
struct KnownLibrary {
    const char* name;
    LibraryKind kind;
    uint32_t version;  // the version this layer provides
    Fault openFault;
    Fault interfaceFault;
};

constexpr KnownLibrary kLibraries[] = {
    {"dos.library", LibraryKind::Dos, 54, Fault::OpenDosLibrary, Fault::GetDosInterface},
    {"bsdsocket.library", LibraryKind::Socket, 4, Fault::OpenSocketLibrary, Fault::GetSocketInterface},
};

// Matches the whole name exactly, case included. A null or unknown name gives null, so OpenLibrary
// refuses it.
const KnownLibrary* FindLibrary(const char* name) {
    if (!name) return nullptr;
    for (const KnownLibrary& known : kLibraries)
        if (std::strcmp(known.name, name) == 0) return &known;
    return nullptr;
}

// Both kinds appear in kLibraries, so neither of them reaches the fallback to the first entry.
const KnownLibrary& Describe(LibraryKind kind) {
    for (const KnownLibrary& known : kLibraries)
        if (known.kind == kind) return known;
    return kLibraries[0];
}

}  // namespace

namespace detail {

Library* LibraryOf(Interface* iface, LibraryKind kind) {
    if (!iface || !iface->library || iface->library->kind != kind) return nullptr;
    return iface->library;
}

}  // namespace detail

// With the versions in kLibraries, dos.library opens when asked for 0 through 54 and
// bsdsocket.library for 0 through 4. Each success is a fresh Library that CloseLibrary deletes.
Library* OpenLibrary(const char* name, uint32_t version) {
    const KnownLibrary* known = FindLibrary(name);
    if (!known) return nullptr;
    if (ShouldFail(known->openFault)) return nullptr;
    // Version 0 accepts any; a newer version than this layer provides is refused.
    if (version > known->version) return nullptr;
    return new (std::nothrow) Library(known->kind);
}

void CloseLibrary(Library* library) { delete library; }

Interface* GetInterface(Library* library, const char* name, uint32_t version) {
    if (!library) return nullptr;
    // The injected fault is checked before the name, so it fails even a request that would
    // otherwise be refused for its name or version.
    if (ShouldFail(Describe(library->kind).interfaceFault)) return nullptr;
    // Only the interface "main" at version 1 exists for either library.
    if (!name || std::strcmp(name, "main") != 0 || version != 1) return nullptr;
    // The interface only points at the library. DropInterface does not close it, so the library
    // must outlive every interface taken from it.
    return new (std::nothrow) Interface{library};
}

void DropInterface(Interface* iface) { delete iface; }

}  // namespace platform

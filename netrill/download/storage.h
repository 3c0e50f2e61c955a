// The three stores of a body: RAM buffer, temporary file, stream ring.
#pragma once

#include <cstdint>

namespace netrill {

struct HttpFile;

// Creates the store for the file; false when it cannot be had.
bool ChooseStorage(HttpFile* file);
// Appends n bytes from *source: 0, 1000 (RAM buffer overrun) or 1005 (short
// write). A ring stores what fits, advances *source and lowers *n by it.
int32_t StoreReceived(HttpFile* file, const uint8_t** source, int32_t* n);
// Takes up to *wanted bytes out of the ring into *destination, advancing
// *destination and *offset and lowering *wanted by the bytes taken.
void TakeFromRing(HttpFile* file, uint8_t** destination, int32_t* wanted, uint32_t* offset);
// Closes and deletes the temporary file and frees the RAM buffer and the ring,
// whichever exist; the fields are left null.
void FreeStorage(HttpFile* file);

}  // namespace netrill

// Orvale's error numbers that the plugin returns to it: the results of
// SetConfig and of the per-open options (0 is success). Never renumber. The
// download's own results are named (base/result.h).
#pragma once

#include <cstdint>

namespace netrill {

enum HostError : int32_t {
    ErrNone = 0,
    ErrOverrun = 1000,            // a text setting too long for its buffer
    ErrTextForNumber = 1024,      // a text came for a numeric setting
    ErrNotNumberOrString = 1055,  // SetConfig's value is neither number nor string
    ErrNumberForText = 1197,      // a number came for a text setting
    ErrUnknownSetting = 1222,     // the tag names no setting
};

}  // namespace netrill

// Script command arguments: the state a command receives, and ArgType,
// ArgString and ArgNumber reading it.
#include <cstdio>
#include <cstdlib>

#include "host_state.h"

namespace orvale {
namespace {

const ScriptValue* Argument(ScriptState* state, int32_t index) {
    if (state == nullptr || index < 1 || static_cast<size_t>(index) > state->args.size()) return nullptr;
    return &state->args[index - 1];
}

int32_t ArgType(ScriptState* state, int32_t index) {
    const ScriptValue* value = Argument(state, index);
    if (value == nullptr) return ArgTypeNone;
    switch (value->kind) {
        case ScriptValue::Kind::Number: return ArgTypeNumber;
        case ScriptValue::Kind::String: return ArgTypeString;
        case ScriptValue::Kind::Other: return ArgTypeOther;
    }
    return ArgTypeOther;
}

// A number is given as its text, as a script would print it; the text lives
// in the state until the call ends.
const char* ArgString(ScriptState* state, int32_t index, int32_t) {
    const ScriptValue* value = Argument(state, index);
    if (value == nullptr || value->kind == ScriptValue::Kind::Other) return "";
    if (value->kind == ScriptValue::Kind::String) return value->text.c_str();
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value->number);
    std::string& kept = state->numberTexts[index];
    kept = text;
    return kept.c_str();
}

double ArgNumber(ScriptState* state, int32_t index) {
    const ScriptValue* value = Argument(state, index);
    if (value == nullptr || value->kind == ScriptValue::Kind::Other) return 0;
    if (value->kind == ScriptValue::Kind::String) return std::strtod(value->text.c_str(), nullptr);
    return value->number;
}

}  // namespace

void FillScriptServices(ScriptServices* script) {
    script->ArgType = &ArgType;
    script->ArgString = &ArgString;
    script->ArgNumber = &ArgNumber;
}

ScriptCall::ScriptCall(std::vector<ScriptValue> args) : state_(std::make_unique<ScriptState>()) {
    state_->args = std::move(args);
}

ScriptCall::~ScriptCall() = default;

}  // namespace orvale

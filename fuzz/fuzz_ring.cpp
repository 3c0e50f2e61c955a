// The stream ring against a plain queue: any sequence of stores and takes of
// any sizes, on a ring of any size, gives the bytes the queue gives, stores
// what fits and no more, and gives back its block at the end.
#include <deque>
#include <vector>

#include "download/store.h"
#include "fuzz_host.h"
#include "record/http_file.h"

namespace {

// Ring sizes run from 1 to MaxRingSize, while each store or take asks for up to twice that, so
// overfull stores and takes past what is held both occur.
constexpr uint32_t MaxRingSize = 4096;

void Store(netrill::HttpFile* file, std::deque<uint8_t>& model, fuzz::Input& input) {
    size_t length = 0;
    const size_t wanted = input.Number(2 * MaxRingSize);
    const uint8_t* bytes = input.Take(wanted, &length);
    const uint8_t* source = bytes;
    int32_t n = static_cast<int32_t>(length);
    FUZZ_CHECK(netrill::StoreReceived(file, &source, &n) == netrill::Result::Ok);
    // The model mirrors ringUsed (checked after every step), so room is the free space; e.g. ring
    // 10, model 7, 5 bytes given: fits 3, source moves 3, n is left 2.
    const size_t room = file->store.ringSize - model.size();
    const size_t fits = length < room ? length : room;
    FUZZ_CHECK(source == bytes + fits);
    FUZZ_CHECK(static_cast<size_t>(n) == length - fits);
    model.insert(model.end(), bytes, bytes + fits);
}

void Take(netrill::HttpFile* file, std::deque<uint8_t>& model, fuzz::Input& input) {
    const int32_t asked = static_cast<int32_t>(input.Number(2 * MaxRingSize));
    // One byte more than asked, so out.data() points into a block even when asked is 0.
    std::vector<uint8_t> out(static_cast<size_t>(asked) + 1, 0);
    uint8_t* destination = out.data();
    int32_t wanted = asked;
    // Starting at 7 rather than 0 shows that TakeFromRing adds the count taken to the offset
    // instead of setting it.
    uint64_t offset = 7;
    netrill::TakeFromRing(file, &destination, &wanted, &offset);
    // TakeFromRing lowers wanted by what it copies, so the difference is the count taken.
    const size_t taken = static_cast<size_t>(asked - wanted);
    FUZZ_CHECK(taken == (static_cast<size_t>(asked) < model.size() ? static_cast<size_t>(asked) : model.size()));
    FUZZ_CHECK(destination == out.data() + taken);
    FUZZ_CHECK(offset == 7 + taken);
    for (size_t i = 0; i < taken; ++i) {
        FUZZ_CHECK(out[i] == model.front());
        model.pop_front();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartPlugin();
    const size_t blocksBefore = fuzz::LiveHostBlocks();
    fuzz::Input input(data, size);
    netrill::HttpFile* file = netrill::CreateHttpFile("http://127.0.0.1/");
    FUZZ_CHECK(file != nullptr);
    file->fileMode = 0;
    file->useKestrel = 0;
    // Set before ChooseStorage, and never 0.
    file->store.ringSize = 1 + input.Number(MaxRingSize);
    FUZZ_CHECK(netrill::ChooseStorage(file));
    std::deque<uint8_t> model;
    while (!input.Empty()) {
        // The parity of each step's first byte picks a store or a take.
        if (input.Byte() % 2 == 0) {
            Store(file, model, input);
        } else {
            Take(file, model, input);
        }
        FUZZ_CHECK(file->store.ringUsed == static_cast<int32_t>(model.size()));
        FUZZ_CHECK(file->store.ringReadPos <= file->store.ringSize);
    }
    netrill::FreeStorage(file);
    netrill::FreeHttpFile(file);
    // Counted before the file was created, so this holds only when freeing the storage and the
    // file gives back every block they took.
    FUZZ_CHECK(fuzz::LiveHostBlocks() == blocksBefore);
    return 0;
}

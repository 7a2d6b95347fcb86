// Faults a sanitizer build must catch, one per run: `sanitizer_canary heap-overflow` (AddressSanitizer),
// `signed-overflow` (UndefinedBehaviorSanitizer) or `data-race` (ThreadSanitizer). Each returns 0 when
// the fault went through unnoticed; under its sanitizer the run ends with the sanitizer's report.
// expect_report.sh runs it and wants both the report and a failed exit, so that a build folder whose
// sanitizer went missing fails its first test instead of passing every other one unchecked.
// Runs on the main thread; data-race starts one more thread.
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int heapOverflow()
{
    // The index is read at run time so that the compiler cannot see the write is out of bounds.
    volatile int size = 8;
    char* bytes = new char[size];
    volatile char* write = bytes;
    write[size] = 1;
    const int seen = write[0];
    delete[] bytes;
    return seen;
}

int signedOverflow()
{
    volatile int largest = INT_MAX;
    const int sum = largest + 1;
    return sum < 0 ? 0 : 1;
}

int dataRace()
{
    // Two writes with nothing ordering them: the thread's and the main thread's after its start.
    volatile int shared = 0;
    std::thread other([&] { shared = 1; });
    shared = 2;
    other.join();
    return shared == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    struct Fault {
        const char* name;
        int (*run)();
    } const faults[] = {
        {"heap-overflow", heapOverflow},
        {"signed-overflow", signedOverflow},
        {"data-race", dataRace},
    };
    for (const Fault& fault : faults) {
        if (argc == 2 && std::strcmp(argv[1], fault.name) == 0) {
            const int result = fault.run();
            std::printf("%s went through unnoticed (%d)\n", fault.name, result);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: %s heap-overflow|signed-overflow|data-race\n", argv[0]);
    return 2;
}

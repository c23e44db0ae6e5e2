// Placeholder entry point until the application shell lands.
#include <cstdio>

int main() {
    std::puts("[Corvane] application shell not built yet");
    return 0;
}

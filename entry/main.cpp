// Process entry (placeholder until the server spine lands).
#include <cstdio>
int main() {
    std::puts("quorvane");
    return 0;
}

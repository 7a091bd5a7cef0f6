// A helper that hangs: whatever its arguments and input, it waits to be
// killed. Tests put it where a program that never finishes is wanted.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}

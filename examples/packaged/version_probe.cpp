// Prints the version of the tamberline library it runs with, which must be the
// headers' own.
#include <cstdio>
#include <cstring>

#include <tamberline/Version.h>

int main() {
    std::printf("tamberline %s\n", tamberline::version());
    return std::strcmp(tamberline::version(), TAMBERLINE_VERSION_STRING) == 0 ? 0 : 1;
}

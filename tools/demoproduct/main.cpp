// A stand-in for a product that the updater relaunches. It prints each argument it received on a
// line of its own and, when VELMORA_DEMOPRODUCT_ARGS_FILE names a file, appends the same lines
// there (the updater replaces itself with this program, so tests read what arrived from the file).
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        std::printf("%s\n", argv[i]);
    std::fflush(stdout);

    const char* path = std::getenv("VELMORA_DEMOPRODUCT_ARGS_FILE");
    if (path == nullptr || *path == '\0')
        return 0;
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr)
    {
        std::perror(path);
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, "%s\n", argv[i]);
    return std::fclose(file) == 0 ? 0 : 1;
}

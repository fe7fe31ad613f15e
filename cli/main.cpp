#include <cstdio>

// The command-line companion's commands follow; until then it only says so.
int main()
{
    std::fputs("pirve-cli: no commands yet\n", stderr);
    return 2;
}

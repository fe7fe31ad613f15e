#include "main.h"
#include "ui/tv/television_parts.h"

int main(int argc, char **argv)
{
    const TelevisionParts parts = televisionParts();
    return pirveMain(argc, argv, &parts);
}

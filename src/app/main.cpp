#include <cstdio>

int main()
{
    std::puts("varnok: the dashboard window is not built yet.");
    return 0;
}

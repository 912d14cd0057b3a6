#include <cstdio>

int main()
{
    std::puts("kesto: the server is not built yet; make run will start it with the example site.");
    return 0;
}

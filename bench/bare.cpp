// The reference for start-up: a dynamically linked C++ program that does nothing.
#include <iostream>

int main() {
    std::cout.flush();
    return 0;
}

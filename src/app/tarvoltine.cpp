// Program entry of the workstation.
#include <cstdio>

int main() {
    std::puts("Tarvoltine: запуск программы ещё не собран; демонстрационная установка создана.");
    return 0;
}

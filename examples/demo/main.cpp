#include <iostream>
#include <string>

// Placeholder for the interactive demo: reads commands until "quit" or end of
// input.
int main() {
    std::cout << "quorix_demo: type \"quit\" or end the input to leave" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    return 0;
}

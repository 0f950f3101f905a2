// Stands in for the analyzer where a test needs one that misbehaves. Run in a working directory,
// it appends its arguments to "calls.log" there and then prints "report.txt" from there, if that
// exists, to standard output; with no such file it prints nothing.
#include <fstream>
#include <iostream>

int main(int argc, char *argv[])
{
    std::ofstream log("calls.log", std::ios::app);
    for (int i = 1; i < argc; ++i)
        log << argv[i] << (i + 1 < argc ? " " : "\n");
    std::ifstream report("report.txt", std::ios::binary);
    if (report)
        std::cout << report.rdbuf();
    return 0;
}

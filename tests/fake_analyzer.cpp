// Stands in for the analyzer where a test needs one that misbehaves. Run in a working directory,
// it appends its arguments to "calls.log" there, waits as many seconds as "sleep.txt" there says,
// if it exists, and then prints "report.txt" from there, if that exists, to standard output; with
// no such file it prints nothing. With "hold.txt" there, the Nth call (N counted in calls.log)
// waits until "goN.txt" appears, and prints "reportN.txt" in place of "report.txt" where there is
// one. With "echo.txt" there, it reads temp_analysis.py, takes 100 ms as a real analyzer takes its
// time, and prints what the file holds then, so that a pass sees whether another one wrote the
// file in between. With "stderr.txt" there, it prints that file to standard error first.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char *argv[])
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // the bytes as they are, as a real analyzer prints them
#endif
    {
        std::ofstream log("calls.log", std::ios::app | std::ios::binary);
        for (int i = 1; i < argc; ++i)
            log << argv[i] << (i + 1 < argc ? " " : "\n");
    }
    int call = 0;
    {
        std::ifstream log("calls.log", std::ios::binary);
        for (std::string line; std::getline(log, line);)
            ++call;
    }
    const std::string number = std::to_string(call);
    if (std::ifstream errors("stderr.txt", std::ios::binary); errors)
        std::cerr << errors.rdbuf();
    if (std::ifstream("echo.txt")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::cout << std::ifstream("temp_analysis.py", std::ios::binary).rdbuf();
        return 0;
    }
    int seconds = 0;
    if (std::ifstream sleep("sleep.txt"); sleep >> seconds)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (std::ifstream("hold.txt")) {
        while (!std::ifstream("go" + number + ".txt"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream numbered("report" + number + ".txt", std::ios::binary);
    std::ifstream report("report.txt", std::ios::binary);
    if (numbered)
        std::cout << numbered.rdbuf();
    else if (report)
        std::cout << report.rdbuf();
    return 0;
}

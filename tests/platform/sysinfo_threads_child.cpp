// A child with four threads that waits until it is ended: the priority test
// sets the nice value of every one of them.
#include <unistd.h>

#include <thread>
#include <vector>

int main() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([] {
      for (;;) ::pause();
    });
  for (;;) ::pause();
}

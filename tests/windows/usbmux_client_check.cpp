// Drives the Windows usbmuxd client from a test, one command a line on
// standard input, one answer a line on standard output:
//   list                      -> "list <result> <null|list> [<handle>,<product>,<udid>,<usb|network>]..."
//   connect <handle> <port>   -> "connect <result>"
//   send <socket> <hex>       -> "send <result> <sent>"
//   recv <socket> <max> <ms>  -> "recv <result> <hex>"
//   close <socket>            -> "close <result>"
#include <usbmuxd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives two lowercase digits per byte, high half first, so the bytes 0x0a 0xe4 become "0ae4"; zero
// bytes don't end the text, since size alone sets the length.
std::string ToHex(const char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Where char is signed, 0xe4 is negative and would index outside digits; as unsigned it gives
    // 14 and 4.
    const auto byte = static_cast<unsigned char>(data[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Reverses ToHex and takes either letter case. A last unpaired digit is dropped: "0ae" yields the
// single byte 0x0a. Empty text yields no bytes.
std::vector<char> FromHex(const std::string& text) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Result and pointer are printed separately, so a test can tell an empty list from a null one.
void List() {
  usbmuxd_device_info_t* list = nullptr;
  const int result = usbmuxd_get_device_list(&list);
  std::cout << "list " << result << (list == nullptr ? " null" : " list");
  // The array carries no count here; the entry with handle 0 ends it.
  for (int i = 0; list != nullptr && list[i].handle != 0; ++i) {
    std::cout << ' ' << list[i].handle << ',' << list[i].product_id << ',' << list[i].udid << ','
              << (list[i].conn_type == CONNECTION_TYPE_USB ? "usb" : "network");
  }
  std::cout << '\n';
  if (list != nullptr) {
    usbmuxd_device_list_free(&list);
    // Adds a second line to the answer only when the free call leaves the caller's pointer set.
    if (list != nullptr) std::cout << "error: the list was not cleared\n";
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    // A blank line leaves command empty, matches no branch and gets no answer.
    words >> command;
    if (command == "list") {
      List();
    } else if (command == "connect") {
      unsigned handle = 0, port = 0;
      words >> handle >> port;
      std::cout << "connect " << usbmuxd_connect(handle, static_cast<unsigned short>(port)) << '\n';
    } else if (command == "send") {
      int socket = -1;
      std::string hex;
      words >> socket >> hex;
      const std::vector<char> bytes = FromHex(hex);
      // If the call never writes the count, 12345 shows up in the answer.
      std::uint32_t sent = 12345;
      const int result = usbmuxd_send(socket, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &sent);
      std::cout << "send " << result << ' ' << sent << '\n';
    } else if (command == "recv") {
      int socket = -1;
      unsigned max = 0, timeout = 0;
      words >> socket >> max >> timeout;
      // The extra byte keeps the buffer non-empty when max is 0; the call is still told max.
      std::vector<char> buffer(max + 1);
      std::uint32_t received = 12345;
      const int result = usbmuxd_recv_timeout(socket, buffer.data(), max, &received, timeout);
      // A failure prints "-", while success with zero bytes prints nothing after the space.
      std::cout << "recv " << result << ' ' << (result == 0 ? ToHex(buffer.data(), received) : "-") << '\n';
    } else if (command == "close") {
      int socket = -1;
      words >> socket;
      std::cout << "close " << usbmuxd_disconnect(socket) << '\n';
    } else if (!command.empty()) {
      std::cout << "unknown " << command << '\n';
    }
    // Lets a test that waits for each answer read it before sending its next command.
    std::cout.flush();
  }
  return 0;
}

/*
 * Loads float32 .npy arrays and offers small file-system helpers. read_npy maps the file and hands
 * its bytes to parse_npy. parse_npy checks the magic, reads a header length whose width depends on
 * the version, and pulls dtype, order and shape out of the header text by substring search. It
 * copies the data into the tensor only after every check has passed.
 */
#include "speech/engine/model_files.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/file_map.h"
#include "text/ascii_text.h"

namespace pimlet::pocket_tts {
namespace {

[[noreturn]] void fail(const char* message, const std::string& path) {
  throw std::runtime_error(message + path);
}

// Rethrows stoll's errors with fixed messages, so a bad extent surfaces as invalid_argument or
// out_of_range rather than as a runtime_error naming the path.
std::int64_t parse_extent(const std::string& piece) {
  try {
    return std::stoll(piece);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoll argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoll argument out of range");
  }
}

}  // namespace

void parse_npy(const unsigned char* bytes, std::size_t size, const std::string& path, Tensor& tensor) {
  static constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (size < 6 || std::memcmp(bytes, kMagic, 6) != 0) fail("Invalid npy file: ", path);
  // A file of exactly 6 bytes reads as version 0 and is rejected below as unsupported.
  const unsigned major = size > 6 ? bytes[6] : 0;
  std::size_t at = 8;  // past the minor version, which is not checked
  std::size_t header_size = 0;
  if (major == 1) {
    if (size < at + 2) fail("Invalid npy header: ", path);
    // Version 1 stores the header length in 2 little-endian bytes, so bytes 0x76 0x00 give 118;
    // versions 2 and 3 use 4 bytes.
    header_size = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8;
    at += 2;
  } else if (major == 2 || major == 3) {
    if (size < at + 4) fail("Invalid npy header: ", path);
    header_size = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8 | std::size_t{bytes[at + 2]} << 16 |
                  std::size_t{bytes[at + 3]} << 24;
    at += 4;
  } else {
    fail("Unsupported npy version in: ", path);
  }
  // Written as a subtraction so a large header_size cannot wrap; `at` is within `size` here
  // because the length bytes were checked.
  if (header_size > size - at) fail("Invalid npy header: ", path);
  const std::string header(reinterpret_cast<const char*>(bytes + at), header_size);
  at += header_size;

  if (header.find("'descr': '<f4'") == std::string::npos && header.find("\"descr\": \"<f4\"") == std::string::npos) {
    fail("Only little-endian float32 npy is supported: ", path);
  }
  // Any "True" anywhere in the header text is taken as fortran_order being true.
  if (header.find("True") != std::string::npos) fail("Fortran-order npy is not supported: ", path);
  const std::size_t open = header.find('(');
  const std::size_t close = open == std::string::npos ? open : header.find(')', open);
  if (close == std::string::npos) fail("Missing npy shape: ", path);

  std::vector<std::int64_t> shape;
  const std::string inside = header.substr(open + 1, close - open - 1);
  // Splits on commas, and the loop runs once past the last comma so a final extent is kept. Empty
  // pieces, such as the one after "(3,)", are skipped. "(1, 5, 1024)" gives the shape {1, 5,
  // 1024}.
  for (std::size_t start = 0; start <= inside.size();) {
    std::size_t end = inside.find(',', start);
    if (end == std::string::npos) end = inside.size();
    const std::string_view extent = trim_ascii(std::string_view(inside).substr(start, end - start), " \t");
    if (!extent.empty()) shape.push_back(parse_extent(std::string(extent)));
    start = end + 1;
  }
  if (shape.empty()) fail("Empty npy shape: ", path);

  // Extents below 1 count as 1. The count is checked against the bytes left before anything is
  // allocated, so a damaged header can neither wrap the product nor ask for a buffer the file cannot fill.
  const std::size_t floats_left = (size - at) / sizeof(float);
  std::size_t count = 1;
  for (const std::int64_t extent : shape) {
    const auto factor = static_cast<std::uint64_t>(extent < 1 ? 1 : extent);
    // With 10 floats left, shape {2, 3} passes with count 6. Shape {4, 4} fails at the second
    // factor, because count 4 exceeds 10 / 4 = 2.
    if (factor > floats_left || count > floats_left / factor) fail("Truncated npy data: ", path);
    count *= static_cast<std::size_t>(factor);
  }
  std::vector<float> data(count);
  if (count > 0) std::memcpy(data.data(), bytes + at, count * sizeof(float));
  tensor.shape = std::move(shape);
  tensor.data = std::move(data);
}

bool read_npy(const std::string& path, Tensor& tensor) {
  auto file = platform::MappedFile::open_regular(path);
  if (!file) return false;
  parse_npy(file->data(), static_cast<std::size_t>(file->size()), path, tensor);
  return true;
}

bool file_exists(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

void make_folders(std::string_view path) {
  std::error_code ignored;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The check i > 0 skips a leading separator, so an absolute path never asks for a folder with
    // an empty name.
    if ((path[i] == '/' || path[i] == '\\') && i > 0) {
      std::filesystem::create_directory(std::filesystem::path(std::string(path.substr(0, i))), ignored);
    }
  }
  if (!path.empty()) std::filesystem::create_directory(std::filesystem::path(std::string(path)), ignored);
}

}  // namespace pimlet::pocket_tts

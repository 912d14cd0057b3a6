/*
 * Copies the bytes into a CzzBuffer created with their size and hands it, with a CzzSocket on
 * INVALID_SOCKET, to the new request.
 */
#include "tests/support/zz_test_request.h"
#include "base/zz_buffer.h"
#include "sock/zz_socket.h"

std::unique_ptr<CzzHttpRequest> zzParseRequest(const std::string& bytes, const std::string& peer)
{
    auto message = std::make_unique<CzzBuffer>(static_cast<int>(bytes.size()));
    message->append(bytes.data(), static_cast<int>(bytes.size()));
    return std::make_unique<CzzHttpRequest>(std::move(message), std::make_unique<CzzSocket>(INVALID_SOCKET, peer));
}

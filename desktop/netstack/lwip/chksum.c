/* The Internet checksum (RFC 1071) for lwIP, LWIP_CHKSUM in lwipopts.h:
 * 32-bit words added into a 64-bit sum, where lwIP's own routine goes 16
 * bits at a time. It was the engine's largest single cost on the way
 * toward the host (every segment and acknowledgement is summed). Same
 * result as lwIP's: the folded sum of the data read as native 16-bit words,
 * not inverted (network order when stored). */
#include <stdint.h>
#include <string.h>

unsigned short orlinq_lwip_chksum(const void *data, int len) {
  const unsigned char *p = (const unsigned char *)data;
  size_t n = len > 0 ? (size_t)len : 0;
  uint64_t a = 0, b = 0;
  uint32_t w0, w1;
  for (; n >= 8; n -= 8, p += 8) {
    memcpy(&w0, p, 4);
    memcpy(&w1, p + 4, 4);
    a += w0;
    b += w1;
  }
  uint64_t sum = a + b; /* at most 2^48 for 64 KiB: no carry is lost */
  if (n >= 4) {
    memcpy(&w0, p, 4);
    sum += w0;
    n -= 4;
    p += 4;
  }
  if (n >= 2) {
    uint16_t h;
    memcpy(&h, p, 2);
    sum += h;
    n -= 2;
    p += 2;
  }
  if (n) {
    /* The last byte is the first of a 16-bit word whose second is zero. */
    const unsigned char last[2] = {p[0], 0};
    uint16_t h;
    memcpy(&h, last, 2);
    sum += h;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (unsigned short)sum;
}

#ifndef TUNLINK_HOST_KEYS_H
#define TUNLINK_HOST_KEYS_H

/*
 * Keys of the tunlink host program: the private key file (one line of
 * base64, readable by its owner only), public keys as one line of base64
 * text, and the file of pinned peers ("NAME PUBLIC_KEY" per line).
 */

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

using HostKey = std::vector<uint8_t>; /* 32 bytes */

/* Writes a new private key to path (never over an existing file); its public key as text. */
bool host_key_generate(const std::string& path, std::string* public_text, std::string* err);
/* Reads a private key file that only its owner can access. */
bool host_key_load(const std::string& path, HostKey* secret, std::string* err);
std::string host_key_public_text(const HostKey& secret);
bool host_key_parse(const std::string& text, HostKey* key);
/* Adds the pins of a peers file; false with err naming the bad line. */
bool host_peers_load(const std::string& path, std::map<std::string, HostKey>* pins,
                     std::string* err);
/* Overwrites a key in memory. */
void host_key_wipe(HostKey* key);

#endif

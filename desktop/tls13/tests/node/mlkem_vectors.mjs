// ML-KEM-768 from @noble/post-quantum, an implementation independent of
// OpenSSL, for the TLS client's tests. Hex in, hex out, one value a line:
//   encap EK          -> ciphertext, shared secret
//   keygen SEED64     -> encapsulation key, decapsulation key
//   decap DK CT       -> shared secret
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
const [cmd, a, b] = process.argv.slice(2);
if (cmd === 'encap') {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(fromHex(a));
  console.log(hex(cipherText));
  console.log(hex(sharedSecret));
} else if (cmd === 'keygen') {
  const { publicKey, secretKey } = ml_kem768.keygen(fromHex(a));
  console.log(hex(publicKey));
  console.log(hex(secretKey));
} else if (cmd === 'decap') {
  console.log(hex(ml_kem768.decapsulate(fromHex(b), fromHex(a))));
} else {
  console.error('usage: mlkem_vectors.mjs encap EK | keygen SEED | decap DK CT');
  process.exit(2);
}

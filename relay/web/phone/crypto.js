// End-to-end encryption with the PC: RSA-OAEP with SHA-256. Public keys travel as PEM
// (label "RSA PUBLIC KEY", SubjectPublicKeyInfo content); texts are cut into 62-byte
// pieces, each encrypted and written in base64.
'use strict';
(function () {
  const ALG = { name: 'RSA-OAEP', hash: 'SHA-256' };
  const PIECE = 62;

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  async function generate() {
    const pair = await crypto.subtle.generateKey(
      { ...ALG, modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]) }, true, ['encrypt', 'decrypt']);
    const spki = new Uint8Array(await crypto.subtle.exportKey('spki', pair.publicKey));
    const lines = toBase64(spki).match(/.{1,64}/g).join('\n');
    return { privateKey: pair.privateKey, pem: '-----BEGIN RSA PUBLIC KEY-----\n' + lines + '\n-----END RSA PUBLIC KEY-----\n' };
  }

  // The label of the block is not looked at.
  async function importPublicKey(pem) {
    const m = /-----BEGIN [^-]+-----([\s\S]*?)-----END [^-]+-----/.exec(pem);
    if (!m) throw new Error('no PEM block');
    return crypto.subtle.importKey('spki', fromBase64(m[1].replace(/\s+/g, '')), ALG, false, ['encrypt']);
  }

  async function encrypt(text, publicKey) {
    const bytes = new TextEncoder().encode(text);
    const pieces = [];
    for (let i = 0; i < bytes.length; i += PIECE) pieces.push(bytes.subarray(i, i + PIECE));
    const out = [];
    // In batches, so that a big picture does not start tens of thousands of operations at once.
    for (let i = 0; i < pieces.length; i += 512) {
      const batch = await Promise.all(pieces.slice(i, i + 512).map((p) => crypto.subtle.encrypt(ALG, publicKey, p)));
      for (const c of batch) out.push(toBase64(new Uint8Array(c)));
    }
    return out;
  }

  // Pieces that do not decode or decrypt are left out.
  async function decrypt(pieces, privateKey) {
    const parts = await Promise.all(pieces.map(async (p) => {
      try {
        return new Uint8Array(await crypto.subtle.decrypt(ALG, privateKey, fromBase64(p)));
      } catch (e) {
        return new Uint8Array(0);
      }
    }));
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    return new TextDecoder().decode(all);
  }

  window.QuilloCrypto = { generate, importPublicKey, encrypt, decrypt };
})();

/* A sound loaded once and played on demand. */
class SoundX {
  constructor(url, playNow) {
    this.buffer = null;
    try {
      this.context = new (window.AudioContext || window.webkitAudioContext)();
    } catch (e) {
      console.error('SoundX', e);
      return;
    }
    fetch(url)
      .then((res) => res.arrayBuffer())
      .then((bytes) => this.context.decodeAudioData(bytes))
      .then((decoded) => {
        this.buffer = decoded;
        if (playNow) this.play();
      })
      .catch((e) => console.error('SoundX', url, e));
  }

  play() {
    if (!this.buffer) return;
    try {
      const source = this.context.createBufferSource();
      source.buffer = this.buffer;
      source.connect(this.context.destination);
      source.start(0);
    } catch (e) {
      console.error('SoundX', e);
    }
  }
}

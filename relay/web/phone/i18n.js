// Page texts, keyed by the English text. English, Simplified and Traditional Chinese.
'use strict';
(function () {
  const T = {
    'Quillo': ['Quillo', 'Quillo'],
    'Connecting…': ['正在连接…', '正在連線…'],
    'Waiting for the PC…': ['正在等待电脑…', '正在等待電腦…'],
    'Pairing…': ['正在配对…', '正在配對…'],
    'Connected': ['已连接', '已連線'],
    'Connected, end-to-end encrypted': ['已连接，端到端加密', '已連線，端對端加密'],
    'This link has expired or is not valid. Scan the QR code on the PC again.': [
      '此链接已过期或无效，请重新扫描电脑上的二维码。', '此連結已過期或無效，請重新掃描電腦上的 QR 碼。'],
    'Disconnected by the PC.': ['电脑已断开此手机。', '電腦已中斷此手機。'],
    'This page was opened on another phone or tab.': ['此页面已在另一部手机或标签页中打开。', '此頁面已在另一部手機或分頁中開啟。'],
    "Today's quota is used up.": ['今日额度已用完。', '今日額度已用完。'],
    'Send': ['发送', '傳送'],
    'Send on Enter': ['回车发送', 'Enter 傳送'],
    'Picture': ['图片', '圖片'],
    'Shrink large pictures': ['缩小大图片', '縮小大圖片'],
    'History': ['历史记录', '歷史記錄'],
    'Simplified → Traditional': ['简 → 繁', '簡 → 繁'],
    'Traditional → Simplified': ['繁 → 简', '繁 → 簡'],
    'Copy': ['复制', '複製'],
    'Copied': ['已复制', '已複製'],
    'Type here…': ['在此输入…', '在此輸入…'],
    'waiting to be sent': ['条等待发送', '則等待傳送'],
    'Sending is switched off on the PC.': ['电脑已关闭发送。', '電腦已關閉傳送。'],
    'Not connected.': ['未连接。', '未連線。'],
    'Delete': ['删除', '刪除'],
    'No history.': ['没有历史记录。', '沒有歷史記錄。'],
    'Tap an entry to send it again.': ['点按条目可再次发送。', '點按項目可再次傳送。'],
    'Reconnect': ['重新连接', '重新連線'],
    'The PC program has ended. You can close this page.': ['电脑程序已结束，可以关闭此页面。', '電腦程式已結束，可以關閉此頁面。'],
    'Language': ['语言', '語言'],
  };
  const LANGS = ['en', 'zh-Hans', 'zh-Hant'];

  function pickLanguage() {
    try {
      const saved = localStorage.getItem('quillo.lang');
      if (LANGS.includes(saved)) return saved;
    } catch (e) { /* storage may be off */ }
    const param = new URLSearchParams(location.search).get('lang');
    if (LANGS.includes(param)) return param;
    for (const l of navigator.languages || [navigator.language || '']) {
      const low = String(l).toLowerCase();
      if (/^zh-(tw|hk|mo|hant)/.test(low)) return 'zh-Hant';
      if (low.startsWith('zh')) return 'zh-Hans';
      if (low.startsWith('en')) return 'en';
    }
    const fromPath = location.pathname.split('/')[1];
    return LANGS.includes(fromPath) ? fromPath : 'en';
  }

  let lang = pickLanguage();

  function tr(text) {
    const i = LANGS.indexOf(lang) - 1;
    return i >= 0 && T[text] ? T[text][i] : text;
  }

  // Elements carry their English text in data-t (content) or data-t-placeholder.
  function apply(root) {
    document.documentElement.lang = lang;
    for (const el of (root || document).querySelectorAll('[data-t]')) el.textContent = tr(el.dataset.t);
    for (const el of (root || document).querySelectorAll('[data-t-placeholder]')) el.placeholder = tr(el.dataset.tPlaceholder);
  }

  function setLanguage(l) {
    if (!LANGS.includes(l)) return;
    lang = l;
    try { localStorage.setItem('quillo.lang', l); } catch (e) { /* ignore */ }
    apply();
    document.dispatchEvent(new CustomEvent('quillo-language'));
  }

  window.QuilloI18n = { tr, apply, setLanguage, get lang() { return lang; }, LANGS };
})();

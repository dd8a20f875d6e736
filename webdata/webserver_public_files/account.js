// The Ethereum address proof page: connects the wallet, has it sign the message holding the page's
// nonce (personal_sign), posts the address and signature, shows the reply and follows its link.
(function () {
  const nonceDiv = document.getElementById('current_eth_signing_nonce');
  const statusDiv = document.querySelector('.metamask-status-div');
  let account = null;

  function show(text) {
    if (statusDiv) statusDiv.textContent = text;
  }

  const enableButton = document.querySelector('.enableEthereumButton');
  const signButton = document.querySelector('.signEthereumButton');
  if (enableButton) {
    enableButton.addEventListener('click', async () => {
      if (!window.ethereum) { show('No Ethereum wallet found in this browser.'); return; }
      try {
        const accounts = await window.ethereum.request({ method: 'eth_requestAccounts' });
        account = accounts[0].toLowerCase();
        show('Connected: ' + account);
      } catch (e) {
        show('Connection failed: ' + e.message);
      }
    });
  }
  if (signButton) {
    signButton.addEventListener('click', async () => {
      if (!account || !nonceDiv) { show('Connect to Ethereum/MetaMask first.'); return; }
      const message = 'Please sign this message to confirm you own the Ethereum account.\n(Unique string: ' +
        nonceDiv.textContent + ')';
      try {
        const sig = await window.ethereum.request({ method: 'personal_sign', params: [message, account] });
        const reply = await fetch('/account_eth_sign_message_post?address=' + encodeURIComponent(account) +
          '&sig=' + encodeURIComponent(sig), { method: 'POST', credentials: 'same-origin' });
        const json = await reply.json();
        show(json.msg);
        if (json.redirect_URL) window.location = json.redirect_URL;
      } catch (e) {
        show('Signing failed: ' + e.message);
      }
    });
  }
})();

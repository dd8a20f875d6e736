// The fixed texts of the information pages.
#include "website/InfoPages.h"

namespace InfoPages
{

// A raw string: quotes, backslashes and line breaks go into the page as written, and the text ends
// at the first closing parenthesis followed directly by a double quote, so that pair must not
// occur inside. Characters special to HTML still need entities, as in the link back to the home
// page, which only this one of the three texts brings along. Nothing is computed: the 30 seconds
// between exchange rate fetches, the euro as base currency and the payment services are plain
// words that must be edited by hand when the behaviour they describe changes.
const char* const ABOUT_PARCEL_SALES_HTML = R"(<h2>Dutch Auctions</h2>
<p>Parcels of land in Morlevant are sold in a <a href="https://en.wikipedia.org/wiki/Dutch_auction">Dutch auction</a>,
also called a reverse auction. The price starts high and falls steadily as time passes.</p>
<p>The first buyer to accept the current price gets the parcel, and the auction stops there. If nobody buys before
the price has fallen to the reserve price, the auction ends without a sale.</p>
<p>Because the first acceptance wins, there is nothing to gain from placing bids one does not mean: a reverse auction
leaves no room for fake bids that push the price up.</p>

<h2>Payments and Currencies</h2>
<h3>PayPal</h3>
<p>You can pay with a credit or debit card, or with ordinary money from an account, through
<a href="https://www.paypal.com/">PayPal</a>.</p>
<p>Prices are shown in euros. When you pay in another currency, PayPal converts the euro price into your currency
for you.</p>
<h3>Coinbase</h3>
<p>You can also pay in one of the cryptocurrencies that <a href="https://www.coinbase.com/">Coinbase</a> accepts,
such as bitcoin or ether.</p>
<p>The bitcoin and ether prices shown on the site follow the euro price through the current exchange rates, which
are fetched every 30 seconds.</p>
<p>The amount you are finally charged may differ slightly from the price shown, because of rounding and because the
exchange rates can change while you pay.</p>

<h2>Building on your recently purchased Parcel</h2>
<p>Once your purchase has gone through, restart your Morlevant client, so that it picks up your new ownership of
the parcel.</p>
<p>To find your parcel in the client, switch on the display of parcels and look for your parcel's number, or use the
visit link on the parcel's page. If the parcel's owner is still shown as the administrator's user name, the change of
ownership has not gone through yet: wait a little and try again.</p>

<h2>Reselling Parcels and NFTs</h2>
<p>A parcel that you own can be minted as an Ethereum NFT. Once it is a token you can sell it or transfer it to
somebody else on a token marketplace, and the new holder of the token can claim the parcel in Morlevant.</p>
<p>See the <a href="/faq">FAQ</a> for more details.</p>
<br/><br/>
<a href="/">&lt; Home</a>
)";

// Quotes labels from other pages word for word, among them "Add writer", "Mint as a NFT", "Edit
// description" and "Screenshot processing...", so renaming one there calls for a change here. Some
// answers restate rules kept elsewhere: anybody with an account may announce an event, which
// matches the login check of the event creation page, and the building rules repeat the first
// three points of the terms below. The falling auction price and the payment services are also
// described in the parcel sales text, so these passages must be changed together. Links are
// relative to the site's root, which keeps them independent of the host name.
const char* const FAQ_HTML = R"(<h2>General questions</h2>

<p><b>What is Morlevant?</b></p>
<p>Morlevant is a shared virtual world in three dimensions. Many people are in it at the same time: they walk, talk,
build and visit each other's creations. The world is divided into parcels of land; whoever owns a parcel decides what
stands on it, and may invite others to build there too. You can visit the world with the Morlevant client, or without
installing anything, right in your web browser.</p>
<p>To learn more about the ideas behind the world, read <a href="/about_morlevant">our vision for Morlevant</a>.</p>

<p><b>Where can I learn more?</b></p>
<p>This site has pages about <a href="/about_parcel_sales">parcel sales</a>, about
<a href="/about_scripting">scripting</a> and about <a href="/running_your_own_server">running your own server</a>.
The <a href="/news">news</a> tells what has changed recently, and the <a href="/events">events</a> list what is
happening in the world soon.</p>

<p><b>Is there a roadmap?</b></p>
<p>The world grows step by step. The work that is planned is announced in the <a href="/news">news</a> when it
becomes concrete; the big directions are described in <a href="/about_morlevant">our vision</a>. We try to release
small improvements often rather than large ones rarely.</p>

<p><b>Who makes Morlevant?</b></p>
<p>Morlevant is made by a small team; the footer of every page says who runs this site and how to reach them. The
world itself is made by everybody who builds in it.</p>

<p><b>What does "metaverse" mean here?</b></p>
<p>We use the word for a place, not for a product: a persistent world that many people share at the same time, where
what one person builds is seen by everybody else, and where the land and the things on it belong to the people who
made or bought them. Morlevant tries to be such a place: open to visit, with land that can be owned, and with tools
that let anybody create.</p>

<p><b>Do I need to pay to use Morlevant?</b></p>
<p>No. Visiting the world, creating an account, chatting and building on parcels where you have write permissions
cost nothing. Only buying a parcel of your own costs money.</p>

<p><b>What do I need to visit the world?</b></p>
<p>A recent web browser is enough for a first look: the link "Visit in web browser" on every parcel's page opens the
world right there. For building and for longer visits the Morlevant client works better; it runs on the common
desktop operating systems and connects to the same world, so the people you meet are the same.</p>

<p><b>Do I need an account?</b></p>
<p>You can look around without one. To chat, to build, to keep an avatar of your own or to buy a parcel you need an
account; <a href="/signup">signing up</a> takes a user name, an e-mail address and a password.</p>

<p><b>Can I run my own world?</b></p>
<p>Yes. The server that runs this world can run yours too; the page on <a href="/running_your_own_server">running
your own server</a> tells how. A world of your own is separate from this one: its parcels, users and objects are
kept on your server.</p>

<h2>Buying, selling and sharing ownership of parcels in Morlevant</h2>

<p><b>How can I buy a parcel?</b></p>
<p>Parcels that are for sale on this site are sold in auctions whose price falls over time; the list of current
auctions is linked from the front page. Once you accept a price, you pay with PayPal or Coinbase, and the parcel
becomes yours when the payment has gone through. The <a href="/about_parcel_sales">parcel sales page</a> explains
the auctions and the payments in detail.</p>
<p>Parcels that their owners have minted as NFTs can also be bought from their owners on OpenSea; see below how to
claim such a parcel in the world.</p>

<p><b>Does Morlevant use a blockchain?</b></p>
<p>The world itself does not run on a blockchain: the server keeps the world, and you do not need any cryptocurrency
to visit, build or even buy a parcel on this site. A parcel owner may choose to mint a parcel as an Ethereum NFT,
which records its ownership on the Ethereum blockchain so that it can be sold or transferred outside this site.</p>

<p><b>How do I mint my parcel as an NFT?</b></p>
<p>First link an Ethereum address to your account: on your <a href="/account">account page</a>, prove that you hold
the address by signing a message with your wallet. Then open your parcel's page and follow the link "Mint as a NFT".
The minting transaction is sent by our minting service; its state is shown on the parcel's page, and the
<a href="/bot_status">bot status page</a> tells whether the minting service is running. Minting can take a while
when the Ethereum network is busy.</p>
<p>Once minted, the parcel's page links to the token on OpenSea and to its minting transaction on Etherscan.</p>

<p><b>I bought a parcel token elsewhere. How do I claim the parcel in the world?</b></p>
<p>Link the Ethereum address that holds the token to your account on your <a href="/account">account page</a>,
then go to <a href="/prove_parcel_owner_by_nft">claiming a parcel by its token</a> and give the parcel's number. When
the token is held by your address, the parcel is given to your account.</p>

<p><b>How do I update my parcel's screenshots and description?</b></p>
<p>Log in and open your parcel's page. Under "Parcel owner tools" you can ask for new screenshots; they are taken by
our screenshot service, which may take several minutes, and the page shows "Screenshot processing..." until they are
ready. The link "Edit description" beside the description lets you change the text shown on the page.</p>

<p><b>Can I share ownership of my parcel?</b></p>
<p>Yes. On your parcel's page, the link "Add writer" lets you give other users write permissions: they can then
create, edit and delete objects in your parcel. You stay the owner, and you can remove writers again at any time
with the "[Remove]" link beside their names.</p>

<p><b>Can I sell my parcel again?</b></p>
<p>Mint it as an NFT, as described above, and sell the token on a token marketplace such as OpenSea. The buyer then
claims the parcel in the world with the token.</p>

<p><b>What happens to my parcel if I do nothing with it?</b></p>
<p>Nothing: it stays yours. Parcels are not taken back from owners who do not build on them.</p>

<p><b>How large is a parcel, and where is it?</b></p>
<p>Every parcel's page gives its dimensions, its area, its height and its place: the x and y coordinates of its
centre and its distance from the origin of the world. The map on the page shows the parcel highlighted among its
neighbours. Parcels near the centre of the world are the most visited; the market region is made of small parcels
meant for stalls, and the towers hold single levels stacked above each other.</p>

<p><b>How is the price of a parcel in an auction worked out?</b></p>
<p>The price starts at the auction's starting price and falls steadily until the auction's end, where it reaches the
reserve price. While a buyer is paying, the price is held for them for a few minutes, so that it does not change
under their feet. The <a href="/about_parcel_sales">parcel sales page</a> has the details.</p>

<p><b>What if my payment fails or I change my mind while paying?</b></p>
<p>Nothing is bought until the payment has gone through. If you cancel, the auction goes on as before and you may try
again later, as long as the parcel has not been sold to somebody else meanwhile.</p>

<p><b>What does minting cost?</b></p>
<p>Minting a parcel as an NFT is done by our minting service, which pays the transaction's fee on the Ethereum
network. Selling or transferring the token afterwards happens outside this site, at whatever fees the marketplace
and the network charge.</p>

<p><b>Can I undo the minting of a parcel?</b></p>
<p>A token on the Ethereum blockchain cannot be taken back by us. If something went wrong while minting, write to us
at the contact address in the footer, and say which parcel it is.</p>

<p><b>What happens when I sell my parcel's token?</b></p>
<p>The buyer holds the token from then on. Once they claim the parcel with it, the parcel belongs to their account,
and its writers and description are theirs to change.</p>

<p><b>Who can see what is on my parcel?</b></p>
<p>Everybody who visits the world. Parcels are public places: there are no private parcels, and what you build can
be seen, though not changed, by anybody who passes by.</p>

<h2>Building and creating in Morlevant</h2>

<p><b>How do I create objects?</b></p>
<p>In the client, stand in a parcel where you have write permissions, your own or one whose owner made you a writer,
and use the client's tools to add objects. You can place simple shapes, or upload models that you made in a
modelling program; the client converts them and uploads them to the server, and everybody nearby sees them
appear.</p>

<p><b>What are voxels?</b></p>
<p>Voxels are small cubes that you can place and remove one by one, like building with bricks. They are the quickest
way to shape buildings, walls and terrain in the world without any other program.</p>

<p><b>Can I animate objects or make them react?</b></p>
<p>Yes, with scripts. Objects can carry small programs that move them, react when somebody touches or approaches
them, change their look over time or fetch data from the web. The <a href="/about_scripting">scripting page</a>
describes the language and what scripts may do. When a script fails, the error is shown to the object's owner on the
script log page.</p>

<p><b>Are there rules about what I may build?</b></p>
<p>Yes. The <a href="/terms">terms of service</a> forbid sexual or violent content, anything illegal, and content that
severely degrades the servers or other people's clients, such as models with an excessive number of polygons or
textures of excessive resolution. Please keep your creations light enough that everybody can enjoy visiting
them.</p>

<p><b>Do I keep the rights to what I create?</b></p>
<p>What you create is yours. By placing it in the world you allow it to be shown to everybody who visits, which is
what a shared world needs.</p>

<p><b>Which model formats can I upload?</b></p>
<p>The client reads the common formats of modelling programs, such as glTF, OBJ and STL models, with their
textures. Large models and textures are reduced for distant viewers automatically, but keeping them light still makes
your parcel load faster for everybody.</p>

<p><b>Why does my object look different from a distance?</b></p>
<p>To keep the world fast, objects far away from a viewer are drawn with simpler versions of their models and
smaller textures. Close up, the full model is shown.</p>

<p><b>Can I build outside my parcel?</b></p>
<p>No. Objects can only be created, moved and changed inside parcels where you have write permissions. Objects
standing partly outside the parcel's bounds are kept from growing further out.</p>

<p><b>Can scripts reach the internet?</b></p>
<p>Scripts can make web requests, within limits that keep one script from flooding other servers or ours. They can
also keep small amounts of data of their own between runs. The <a href="/about_scripting">scripting page</a> lists what
is possible.</p>

<p><b>Can I hold events on my parcel?</b></p>
<p>Yes. Anybody with an account can announce an event on the <a href="/events">events page</a>, with a time, a place
and a description; the next events are shown on the front page.</p>

<h2>Troubleshooting</h2>

<p><b>Where can I get help?</b></p>
<p>Write to the contact address in the footer of every page. Please say what you did, what you expected and what
happened instead; the version of your client and your operating system help too.</p>

<p><b>My screenshots or my minting do not seem to progress.</b></p>
<p>Both are done by service bots. The <a href="/bot_status">bot status page</a> shows when each bot last contacted
the server; if a bot has not been seen for a while, its work waits until it is back.</p>

<p><b>I forgot my password.</b></p>
<p>Use the link on the <a href="/login">log-in page</a> to ask for a reset e-mail, and follow the link in the e-mail
to choose a new password.</p>
<p><b>The world does not load in my browser.</b></p>
<p>The browser version of the client needs a recent browser with WebGL switched on. If the world stays black or the
page stops while loading, try another browser, or the Morlevant client, and tell us which browser and system failed
for you.</p>

<p><b>I cannot build on my own parcel.</b></p>
<p>Make sure you are logged in with the account that owns the parcel: the parcel's page shows its owner. If you
bought it just now, restart the client so that it picks up the change of ownership, as the
<a href="/about_parcel_sales">parcel sales page</a> explains.</p>

<p><b>Somebody is behaving badly or building something against the terms.</b></p>
<p>Write to the contact address in the footer with the parcel's number or the user's name, and what happened. Content
that breaks the <a href="/terms">terms of service</a> may be removed.</p>
)";

// The text declares that the version on this page is the current one, so an edit here changes the
// terms that users are told they accept. The operator and its country are not named, only referred
// to, which lets the same text serve whoever runs the server. The list of forbidden content is
// summed up again in the FAQ's answer about building rules; the ban on attempts to crash or
// degrade the server stands only here. A change to the list should be carried over to that answer,
// which links to this page.
const char* const TERMS_HTML = R"(<h1>Terms of Service</h1>

<h2>Overview</h2>
<p>These terms cover this web site, the virtual world hosted on our servers and the client programs that connect to
it, together called "the Service". Throughout the terms, "we", "us" and "our" mean the operator of the Service, and
"you" means anybody who uses it.</p>

<h2>General conditions</h2>
<p>By using any part of the Service you accept these terms. If you do not accept them, please do not use the
Service.</p>
<p>We may refuse the Service to anyone, for any reason, at any time.</p>

<h2>Changes to terms of service</h2>
<p>We may change these terms from time to time. The current version is always the one on this page, and your use of
the Service after a change means that you accept the changed terms.</p>

<h2>Parcel ownership</h2>
<p>Owning a parcel lets you and the writers you choose create content on it, within these rules:</p>
<ul>
<li>No sexual or violent content.</li>
<li>Nothing that is illegal in the operator's country or in the country you use the Service from.</li>
<li>No content that severely degrades the servers or other users' clients, such as models with an excessive number
of polygons or textures of excessive resolution.</li>
<li>No attempts to crash or degrade the server or other users' clients.</li>
</ul>
<p>Content that breaks these rules may be removed.</p>

<h2>Governing law</h2>
<p>These terms and your use of the Service are governed by the law of the operator's country.</p>
)";

} // namespace InfoPages

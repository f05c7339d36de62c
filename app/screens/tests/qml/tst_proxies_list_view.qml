import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: framed
        PageStack {
            anchors.fill: parent
            property alias frame: scaffold
            initialItem: CommonScaffold {
                id: scaffold
                title: "Proxies"
                ProxiesPage { anchors.fill: parent }
            }
        }
    }
    Component {
        id: styleModel
        ProxiesStyleSheetModel {}
    }

    TestCase {
        name: "ProxiesListView"
        when: windowShown

        function members(prefix, n) {
            const out = []
            for (let i = 1; i <= n; i++)
                out.push(prefix + "-" + String(i).padStart(2, "0"))
            return out
        }
        function init() {
            ProxiesFixture.setViewWidth(420)
            ProxiesFixture.setCurrentPage("proxies")
            ProxiesFixture.setStyle("list", "none", "shrink", "standard")
            ProxiesFixture.setProviders(0)
            ProxiesFixture.setGroups([
                { name: "Sel", type: "Selector", members: members("S", 5) },
                { name: "Auto", type: "URLTest", now: "HK-01", members: ["HK-01", "HK-02"] },
                { name: "Last", type: "Fallback", members: members("L", 3) }])
        }
        function open() {
            const stack = createTemporaryObject(framed, top)
            tryVerify(() => findChild(stack, "proxiesListView") !== null)
            const view = findChild(stack, "proxiesListView")
            return { stack: stack, frame: stack.frame, view: view, list: view.list }
        }
        function header(o, name) {
            tryVerify(() => findChild(o.view.listView, "proxyGroupHeader_" + name) !== null)
            return findChild(o.view.listView, "proxyGroupHeader_" + name)
        }
        function unfold(o, name, on) {
            if (o.list.isUnfolded(name) !== on)
                o.list.toggleUnfold(name)
            compare(o.list.isUnfolded(name), on)
        }

        // The list style swaps the body and has no floating button.
        function test_theListStyleIsTheBodyWithoutTheFloatingButton() {
            const o = open()
            verify(findChild(o.stack, "proxiesTabView") === null)
            wait(50)
            verify(findChild(o.frame, "delayTestFab") === null)
            ProxiesFixture.setStyle("tab", "none", "shrink", "standard")
            tryVerify(() => findChild(o.stack, "proxiesTabView") !== null)
            tryVerify(() => findChild(o.frame, "delayTestFab") !== null, 3000)
        }

        function test_headerTextsFollowTheChoice() {
            const o = open()
            compare(findChild(header(o, "Sel"), "groupSubtitle").text, "Selector")
            compare(findChild(header(o, "Auto"), "groupSubtitle").text, "URLTest · HK-01")
            compare(findChild(header(o, "Sel"), "groupName").text, "Sel")
        }

        // A tap on the header stores the unfold in the profile; the arrow of a header that
        // starts unfolded starts turned; the locate and test buttons only while unfolded.
        function test_tapUnfoldsAndTheArrowStartsTurned() {
            const o = open()
            unfold(o, "Sel", false)
            const h = header(o, "Sel")
            verify(!findChild(h, "locateButton").visible)
            mouseClick(h, 100, 20)
            verify(o.list.isUnfolded("Sel"))
            tryVerify(() => findChild(o.view.listView, "proxyCard_S-05") !== null)
            const again = header(o, "Sel")
            tryCompare(findChild(again, "foldArrow"), "rotation", 180)
            verify(findChild(again, "locateButton").visible)
            verify(findChild(again, "groupTestButton").visible)
            // Opened again with the group unfolded: turned from the start.
            const reopened = open()
            compare(findChild(header(reopened, "Sel"), "foldArrow").rotation, 180)
            reopened.stack.destroy()
            wait(50)
            mouseClick(findChild(again, "foldArrow"))
            verify(!o.list.isUnfolded("Sel"))
        }

        function test_aSecondTestPressDuringARunningTestSendsNothing() {
            const o = open()
            unfold(o, "Sel", true)
            // At rest the pinned copy lies over the first header: it is the one pressed.
            tryVerify(() => findChild(o.view, "pinnedHeader") !== null)
            const h = findChild(o.view, "pinnedHeader")
            tryVerify(() => findChild(h, "groupTestButton").visible)
            const started = []
            let finish = null
            h.testAction = (name, done) => { started.push(name); finish = done }
            mouseClick(findChild(h, "groupTestButton"))
            verify(h.testing)
            mouseClick(findChild(h, "groupTestButton"))
            h.test()
            compare(started, ["Sel"])
            finish()
            verify(!h.testing)
            h.test()
            compare(started, ["Sel", "Sel"])
            finish()
            unfold(o, "Sel", false)
        }

        // At rest the first header is pinned at push 0; the next header pushes it away.
        function test_pinnedHeaderFollowsTheScroll() {
            ProxiesFixture.setGroups([
                { name: "Sel", type: "Selector", members: members("S", 40) },
                { name: "Auto", type: "URLTest", now: "HK-01", members: ["HK-01", "HK-02"] },
                { name: "Last", type: "Fallback", members: members("L", 40) }])
            const o = open()
            unfold(o, "Sel", true)
            unfold(o, "Auto", true)
            unfold(o, "Last", true)
            tryVerify(() => findChild(o.view, "pinnedHeader") !== null)
            compare(findChild(o.view, "pinnedHeader").groupName, "Sel")
            compare(o.list.headerPush, 0)
            const offsets = o.list.headerOffsets
            const lv = o.view.listView
            tryVerify(() => lv.contentHeight > 0)
            o.view.settle(offsets[1] - 20)
            tryVerify(() => Math.abs(o.view.scrolled - (offsets[1] - 20)) < 0.5, 3000,
                      "scrolled " + o.view.scrolled + " of " + offsets[1])
            compare(o.list.headerIndex, 0)
            verify(o.list.headerPush > 0)
            o.view.settle(offsets[1])
            tryVerify(() => Math.abs(o.view.scrolled - offsets[1]) < 0.5)
            compare(o.list.headerIndex, 1)
            compare(o.list.headerPush, 0)
            tryVerify(() => findChild(o.view, "pinnedHeader").groupName === "Auto")
            compare(findChild(o.view, "pinnedHeader").subtitle, "URLTest · HK-01")
            unfold(o, "Sel", false)
            unfold(o, "Auto", false)
            unfold(o, "Last", false)
        }

        function test_locateOnAListThatFitsDoesNothing() {
            const o = open()
            unfold(o, "Sel", false)
            unfold(o, "Auto", false)
            unfold(o, "Last", false)
            compare(o.view.maxExtent, 0)
            const before = o.view.listView.contentY
            o.view.locate("Auto")
            wait(350)
            compare(o.view.listView.contentY, before)
        }

        // Locating a group's choice in its first row brings its header to the top.
        function test_locateScrollsToTheGroupsHeader() {
            ProxiesFixture.setGroups([
                { name: "Sel", type: "Selector", members: members("S", 40) },
                { name: "Auto", type: "URLTest", now: "HK-01", members: ["HK-01", "HK-02"] },
                { name: "Last", type: "Fallback", members: members("L", 40) }])
            const o = open()
            unfold(o, "Sel", true)
            unfold(o, "Auto", true)
            unfold(o, "Last", true)
            tryVerify(() => o.view.maxExtent > 0)
            o.view.locate("Auto")
            tryVerify(() => Math.abs(o.view.scrolled - o.list.headerOffsets[1]) < 0.5, 2000)
            unfold(o, "Sel", false)
            unfold(o, "Auto", false)
            unfold(o, "Last", false)
        }

        function test_iconByIconStyle() {
            const style = createTemporaryObject(styleModel, top)
            const o = open()
            style.choose("iconStyle", "standard")
            verify(findChild(header(o, "Sel"), "groupIconBox").visible)
            style.choose("iconStyle", "none")
            verify(!findChild(header(o, "Sel"), "groupIconBox").visible)
            verify(!findChild(header(o, "Sel"), "groupIconOnly").visible)
            style.choose("iconStyle", "icon")
            verify(findChild(header(o, "Sel"), "groupIconOnly").visible)
            style.choose("iconStyle", "standard")
        }

        function test_noGroupsShowsNoProxies() {
            ProxiesFixture.setGroups([])
            const o = open()
            verify(findChild(o.view, "nullProxies").visible)
            compare(findChild(o.view, "nullProxies").text, "No proxies")
            verify(findChild(o.view, "pinnedHeader") === null)
        }
    }
}

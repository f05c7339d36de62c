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

    TestCase {
        name: "ProxiesPage"
        when: windowShown


        function groups(names, membersOf) {
            return names.map(n => ({ name: n, type: "Selector", members: membersOf ? membersOf(n) : [n + "-1", n + "-2"] }))
        }
        function init() {
            Sheets.viewWidth = 420
            ProxiesFixture.setViewWidth(420)
            ProxiesFixture.setCurrentPage("proxies")
            ProxiesFixture.setStyle("tab", "none", "shrink", "standard")
            ProxiesFixture.setProviders(0)
            ProxiesFixture.setGroups(groups(["A", "B", "C"]))
            ProxiesFixture.setStoredGroupName("B")
        }
        function open() {
            const stack = createTemporaryObject(framed, top)
            const page = findChild(stack, "proxiesPage")
            verify(page)
            tryVerify(() => findChild(stack, "proxiesTabView") !== null)
            return { stack: stack, page: page, frame: stack.frame, view: findChild(stack, "proxiesTabView") }
        }
        function fab(o) {
            tryVerify(() => findChild(o.frame, "delayTestFab") !== null, 3000)
            return findChild(o.frame, "delayTestFab")
        }

        function test_opensOnTheStoredGroupAndFollowsTheTabs() {
            const o = open()
            compare(o.view.currentIndex, 1)
            tryVerify(() => findChild(o.stack, "proxyCard_B-1") !== null)
            // A tab change goes to the profile after the frame.
            mouseClick(findChild(o.view, "tab_C"))
            ProxiesFixture.frameDrawn()
            compare(ProxiesFixture.storedGroupName(), "C")
        }

        function test_aGoneStoredNameOpensTheFirstTab() {
            ProxiesFixture.setStoredGroupName("gone")
            const o = open()
            compare(o.view.currentIndex, 0)
        }

        // Another profile with as many groups: the index stays and the floating button tests the
        // group shown there now; without groups it tests nothing.
        function test_floatingButtonReadsTheGroupsShownNow() {
            const o = open()
            compare(o.view.currentIndex, 1)
            ProxiesFixture.setGroups(groups(["X", "Y", "Z"]))
            compare(o.view.currentIndex, 1)
            const before = ProxiesFixture.sortNum()
            mouseClick(fab(o))
            tryVerify(() => ProxiesFixture.sortNum() === before + 1, 3000)
            // The silent engine's answer is a failure: the new group's members show "Timeout".
            const state = o.page.proxies
            compare(state.delayLook("Y-1", undefined).text, "Timeout")
            compare(state.delayLook("B-1", undefined).kind, "testButton")

            ProxiesFixture.setGroups([])
            tryVerify(() => findChild(o.view, "nullProxies").visible)
            compare(findChild(o.view, "nullProxies").text, "No proxies")
            tryVerify(() => !fab(o).animating && !fab(o).busy, 3000)
            mouseClick(fab(o))
            tryVerify(() => ProxiesFixture.sortNum() === before + 2, 3000)
        }

        function test_titleBarActionsAndTheirOpeners() {
            ProxiesFixture.setProviders(1)
            const o = open()
            const asked = []
            o.page.extendPageOpener = (opener, page, width, flag, title) => {
                asked.push([width, flag, title])
                return null
            }
            o.page.sheetOpener = (opener, title) => {
                asked.push([title])
                return null
            }
            tryVerify(() => findChild(o.frame, "providersButton") !== null, 3000)
            verify(findChild(o.frame, "updateNodesButton"))
            mouseClick(findChild(o.frame, "providersButton"))
            mouseClick(findChild(o.frame, "proxiesSettingButton"))
            compare(asked, [[360, true, "Providers"], ["Proxies setting"]])

            // Without providers the button goes; the list style has no floating button.
            ProxiesFixture.setProviders(0)
            tryVerify(() => findChild(o.frame, "providersButton") === null, 3000)
            ProxiesFixture.setStyle("list", "none", "shrink", "standard")
            tryVerify(() => findChild(o.frame, "delayTestFab") === null, 3000)
        }

        function test_cardsShowDelaysAndTapsChoose() {
            ProxiesFixture.setGroups([{ name: "A", type: "Selector", members: ["d599", "d600", "dTimeout", "dRunning", "dNone"] }])
            const url = ProxiesFixture.appTestUrl()
            ProxiesFixture.setDelay("d599", url, 599)
            ProxiesFixture.setDelay("d600", url, 600)
            ProxiesFixture.setDelay("dTimeout", url, -1)
            ProxiesFixture.setDelay("dRunning", url, 0)
            const o = open()
            tryVerify(() => findChild(o.stack, "proxyCard_dNone") !== null)
            const text = name => findChild(findChild(o.stack, "proxyCard_" + name), "delayText")
            compare(text("d599").text, "599 ms")
            compare(String(text("d599").color), "#4caf50")
            compare(text("d600").text, "600 ms")
            compare(String(text("d600").color), "#c57f0a")
            compare(text("dTimeout").text, "Timeout")
            compare(String(text("dTimeout").color), "#f44336")
            verify(findChild(findChild(o.stack, "proxyCard_dRunning"), "delaySpinner").visible)
            verify(findChild(findChild(o.stack, "proxyCard_dNone"), "delayTestButton").visible)

            const card = findChild(o.stack, "proxyCard_d600")
            compare(card.height, o.page.proxies.cardHeight)
            mouseClick(card)
            compare(ProxiesFixture.stored("A"), "d600")
            tryVerify(() => card.selected)
        }

        function test_pickerOnlyWhileTheTabsOverflow() {
            const o = open()
            verify(!findChild(o.view, "groupPickerButton").visible)
            const many = []
            for (let i = 0; i < 12; i++)
                many.push("Group number " + i)
            ProxiesFixture.setGroups(groups(many))
            tryVerify(() => findChild(o.view, "groupPickerButton").visible, 3000)
            mouseClick(findChild(o.view, "groupPickerButton"))
            const sheet = o.view.pickerSheet
            verify(sheet)
            tryVerify(() => findChild(sheet.contentItem, "groupChip_Group number 9") !== null, 3000)
            const chip = findChild(sheet.contentItem, "groupChip_Group number 9")
            verify(chip.selected === false)
            tryVerify(() => sheet.opened === undefined || sheet.opened, 3000)
            wait(400)
            mouseClick(chip)
            compare(o.view.currentIndex, 9)
            compare(ProxiesFixture.storedGroupName(), "Group number 9")
            tryVerify(() => sheet.visible !== true, 3000)
        }
    }
}

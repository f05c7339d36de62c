import QtQuick
import QtQuick.Controls
import QtTest
import Veyra.Widgets

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: buttonComponent
        Rectangle { objectName: "fab"; width: 56; height: 56 }
    }
    Component {
        id: action
        FrameIconButton { objectName: "pageAction"; glyph: Icons.glyph(0xE514); accessibleName: "Refresh" }
    }
    Component {
        id: frameAction
        FrameIconButton { objectName: "frameAction"; glyph: Icons.glyph(0xE514); accessibleName: "More" }
    }
    Component {
        id: frameComponent
        CommonScaffold {
            anchors.fill: parent
            title: "A"
        }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }
    Component {
        id: stackComponent
        PageStack { anchors.fill: parent }
    }
    Component {
        id: pageComponent
        CommonScaffold { title: "Page"; automaticallyImplyLeading: true }
    }

    TestCase {
        name: "FrameScaffold"
        when: windowShown

        property var calls: []

        function makeFrame() {
            const frame = createTemporaryObject(frameComponent, top)
            verify(frame)
            return frame
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, name)
            return found
        }
        function chipCount(frame) {
            const flow = child(frame, "keywordChips")
            let n = 0
            for (let i = 0; i < flow.children.length; ++i)
                if (flow.children[i].objectName === "keywordChip")
                    ++n
            return n
        }
        function init() { calls = [] }

        function test_newTitleClearsTheSearch() {
            const frame = makeFrame()
            const state = frame.scaffoldState
            state.installPageParts([action], buttonComponent, t => calls.push(t), null)
            tryVerify(() => state.hasSearch)  // installed after a frame
            verify(child(frame, "searchButton").visible)
            state.enterSearch()
            state.editSearch("ab")
            frame.title = "B"
            verify(!child(frame, "searchButton").visible)
            verify(!state.searching)
            compare(child(frame, "searchField").text, "")
            compare(state.floatingButton, null)
        }

        function test_sameFloatingButtonTwiceDoesNotSwitch() {
            const frame = makeFrame()
            const fab = child(frame, "floatingButton")
            frame.scaffoldState.setPageFloatingButton(buttonComponent)
            const shown = fab.current
            compare(shown.sourceComponent, buttonComponent)
            frame.scaffoldState.setPageFloatingButton(buttonComponent)
            compare(fab.current, shown)  // no switch
            // Bottom-right, 16 px in.
            tryVerify(() => fab.width === 56)
            compare(fab.x + fab.width, frame.width - 16)
            compare(fab.y + fab.height, frame.height - 16)
        }

        function test_keywordChipsAndTheirHandler() {
            const frame = makeFrame()
            const state = frame.scaffoldState
            state.addPageKeyword("ab")
            state.addPageKeyword("ab")
            compare(chipCount(frame), 1)
            state.addPageKeyword("AB")
            compare(chipCount(frame), 2)
            // The row: 16 around it, 8 between chips.
            const flow = child(frame, "keywordChips")
            tryCompare(flow, "x", 16)
            compare(flow.y, 56 + 16)
            compare(flow.children[1].x - (flow.children[0].x + flow.children[0].width), 8)

            state.keywordHandler = list => calls.push(list.join(","))
            waitForRendering(frame)
            calls = []
            const deletes = child(flow.children[0], "chipDelete")
            mouseClick(deletes)
            compare(calls.length, 0)  // never during the build
            tryCompare(this, "calls", ["AB"])
            wait(50)
            compare(calls, ["AB"])
        }

        function test_searchCloseAndTyping() {
            const frame = makeFrame()
            const state = frame.scaffoldState
            state.setPageSearchHandler(t => calls.push(t))
            mouseClick(child(frame, "searchButton"))
            verify(state.searching)
            const field = child(frame, "searchField")
            tryVerify(() => field.activeFocus)
            for (const c of [" ", "A", "b", " "])
                keyClick(c)
            compare(calls[calls.length - 1], " Ab ")
            compare(child(frame, "titleBar").color, "#ffffff")  // the light search look
            calls = []
            mouseClick(child(frame, "closeSearchButton"))
            compare(field.text, "")
            compare(calls, [""])
            mouseClick(child(frame, "closeSearchButton"))
            verify(!state.searching)
            compare(calls, [""])
        }

        function test_backWhileSearchingThenPops() {
            const stack = createTemporaryObject(stackComponent, top)
            const first = Sheets.openAdaptivePage(stack, pageComponent)
            const second = Sheets.openAdaptivePage(stack, pageComponent)
            tryCompare(stack, "busy", false)
            compare(stack.depth, 2)
            const frame = child(second, "routePage").item
            verify(frame.canGoBack)
            frame.scaffoldState.setPageSearchHandler(t => calls.push(t))
            frame.scaffoldState.enterSearch()
            verify(frame.back())
            verify(!frame.scaffoldState.searching)
            compare(stack.depth, 2)
            verify(frame.back())
            tryCompare(stack, "depth", 1)
        }

        function test_actionsOrderAndSpacing() {
            const frame = makeFrame()
            const state = frame.scaffoldState
            const row = child(frame, "actionRow")
            const bar = child(frame, "titleBar")
            compare(Array.from(row.visibleChildren).filter(c => c.width > 0).length, 0)  // none at all
            frame.actions = [frameAction]
            tryVerify(() => findChild(row, "frameAction") !== null)
            state.setPageSearchHandler(t => {})
            state.setPageActions([action, action])
            tryVerify(() => findChild(row, "frameAction") === null)
            const search = child(row, "searchButton")
            const shown = Array.from(row.visibleChildren).filter(c => c.width > 0)
            tryVerify(() => shown[2].x > shown[1].x)  // laid out
            compare(shown.length, 3)
            compare(shown[0], search)
            compare(shown[1].x - (shown[0].x + shown[0].width), 4)
            compare(shown[2].x - (shown[1].x + shown[1].width), 4)
            const right = row.mapToItem(bar, row.width, 0).x
            compare(bar.width - right, 8)
        }
    }
}

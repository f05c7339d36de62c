import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: frameComponent
        CommonScaffold {
            anchors.fill: parent
            title: "Logs"
            LogsPage { anchors.fill: parent }
        }
    }

    TestCase {
        name: "LogsPage"
        when: windowShown

        function page(frame) { return findChild(frame, "logsPage") }
        function list(frame) { return findChild(frame, "logsList") }

        function test_1_emptyShowsNoLogs() {
            const frame = createTemporaryObject(frameComponent, top)
            const empty = findChild(frame, "logsEmpty")
            verify(empty.visible)
            compare(empty.text, "No logs")
        }

        function test_2_mobileToolsInstallsTheActions() {
            TestHooks.showPage("dashboard", 420)
            const frame = createTemporaryObject(frameComponent, top)
            wait(50)
            verify(!frame.scaffoldState.hasSearch)
            TestHooks.showPage("tools", 420)
            tryVerify(() => frame.scaffoldState.hasSearch)
            compare(frame.scaffoldState.actions.length, 1)
            // Wide, tools is not the logs page's place.
            frame.title = "Other"
            frame.title = "Logs"
            TestHooks.showPage("tools", 1200)
            wait(50)
            verify(!frame.scaffoldState.hasSearch)
        }

        function test_3_reopenRestoresTheOffsetOrTheNewestEnd() {
            TestHooks.showPage("logs", 420)
            TestHooks.addLogs(200, "info", "line")
            let frame = createTemporaryObject(frameComponent, top)
            let view = list(frame)
            tryVerify(() => view.count === 200 && view.contentHeight > view.height)
            tryVerify(() => view.remembering)
            // Opened at the newest line: it is at the top.
            compare(view.contentY, view.originY)
            const bottom = view.originY + view.contentHeight - view.height
            const middle = (view.originY + bottom) / 2
            view.contentY = middle
            view.movementEnded()
            const offset = view.fromOldest
            verify(offset > 0)
            frame.destroy()
            wait(0)

            frame = createTemporaryObject(frameComponent, top)
            view = list(frame)
            tryVerify(() => view.remembering)
            fuzzyCompare(view.fromOldest, offset, 1)

            // Back at the oldest end (offset 0): the next opening starts at the newest line.
            view.contentY = view.originY + view.contentHeight - view.height
            view.movementEnded()
            compare(view.fromOldest, 0)
            frame.destroy()
            wait(0)
            frame = createTemporaryObject(frameComponent, top)
            view = list(frame)
            tryVerify(() => view.remembering)
            compare(view.contentY, view.originY)
        }

        function test_4_searchAndKeywordsNarrowTheList() {
            TestHooks.showPage("logs", 420)
            TestHooks.addLogs(3, "warning", "warned")
            const frame = createTemporaryObject(frameComponent, top)
            const state = frame.scaffoldState
            tryVerify(() => state.hasSearch)
            const logs = page(frame).logs
            state.editSearch("warned 1")
            compare(logs.count, 1)
            state.editSearch("")
            state.addPageKeyword("error")
            tryCompare(logs, "count", 0)
            verify(findChild(frame, "logsEmpty").visible)
        }
    }
}

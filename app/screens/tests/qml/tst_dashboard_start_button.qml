import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens
import Veyra.TestKits

Item {
    id: top
    width: 400
    height: 300

    Component {
        id: buttonComponent
        Item {
            property alias button: button
            DashboardPageModel { id: model }
            StartButton { id: button; model: model.startButton }
        }
    }

    TestCase {
        name: "DashboardStartButton"
        when: windowShown

        function cleanupTestCase() { DashboardKit.reset() }
        function init() { DashboardKit.reset() }

        function test_hiddenUntilInitialisedWithAProfileThatHasGroups() {
            const button = createTemporaryObject(buttonComponent, top).button
            const steps = [
                ["before init", () => {}],
                ["no profile", () => DashboardKit.setInit(true)],
                ["a profile without groups", () => DashboardKit.setProfiles(1)],
            ]
            for (const [what, step] of steps) {
                step()
                verify(!button.shown, what)
                compare(button.width, 0, what)
            }
            DashboardKit.setGroups(2)
            verify(button.shown)
            compare(button.width, 120)
            compare(button.height, 56)
            compare(findChild(button, "startButtonText").text, "连接")
        }

        function test_twoQuickPressesStartOnceThenTheRunTimeShows() {
            DashboardKit.setInit(true)
            DashboardKit.setProfiles(1)
            DashboardKit.setGroups(1)
            const button = createTemporaryObject(buttonComponent, top).button
            const fab = findChild(button, "startButtonFab")
            mouseClick(fab)
            mouseClick(fab)  // the run time has not arrived yet
            compare(DashboardKit.runningCalls, [true])
            DashboardKit.setRunTime(3000)
            tryCompare(button, "width", 150)
            compare(findChild(button, "startButtonText").text, "00:00:03")
            DashboardKit.setRunTime(4500)
            compare(findChild(button, "startButtonText").text, "00:00:04")
            mouseClick(fab)  // now a stop
            compare(DashboardKit.runningCalls, [true, false])
            DashboardKit.setRunTime(null)
            tryCompare(button, "width", 120)
        }
    }
}

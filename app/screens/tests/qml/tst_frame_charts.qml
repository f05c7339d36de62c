import QtQuick
import QtQuick.Layouts
import QtTest
import Veyra.Widgets

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: donutComponent
        DonutChartFrame { width: 100; height: 100 }
    }
    Component {
        id: lineComponent
        LineChart { width: 200; height: 100; duration: 0 }
    }
    Component {
        id: fadeComponent
        FadeScaleIn { Rectangle { width: 40; height: 40 } }
    }
    Component {
        id: scrollPage
        Flickable {
            objectName: "scroller"
            contentHeight: 2000
            Rectangle { width: 100; height: 2000; color: "grey" }
        }
    }
    Component {
        id: pagesComponent
        StackLayout {
            anchors.fill: parent
            property alias first: first
            KeepAlivePage { id: first; page: scrollPage }
            Item {}
        }
    }

    TestCase {
        name: "FrameCharts"
        when: windowShown

        function test_donutRestartsOnlyForANewList() {
            const list = [{ value: 1, color: "red" }, { value: 1, color: "blue" }]
            const donut = createTemporaryObject(donutComponent, top, { chartData: list })
            compare(donut.progress, 1)
            compare(donut.restarts, 0)
            donut.chartData = donut.chartData  // the same list object
            compare(donut.restarts, 0)
            compare(donut.progress, 1)
            const next = [{ value: 10, color: "red" }, { value: 1, color: "blue" }]
            donut.chartData = next
            compare(donut.restarts, 1)
            verify(donut.progress < 1)
            tryCompare(donut, "progress", 1, 2000)
            donut.chartData = next
            compare(donut.restarts, 1)
        }

        function test_lineChartWithoutDurationJumps() {
            const line = createTemporaryObject(lineComponent, top,
                                               { chartData: [[0, 0], [1, 1], [2, 0]] })
            compare(line.points.length, 3)
            compare(line.points[1].y, 0)
            line.chartData = [[0, 1], [1, 0], [2, 1]]
            compare(line.progress, 1)
            compare(line.points[1].y, 70)  // at its new place at once
        }

        function test_fadeScaleInRunsOncePerCreation() {
            const box = createTemporaryObject(fadeComponent, top)
            compare(box.runs, 1)
            tryCompare(box, "progress", 1, 2000)
            compare(box.runs, 1)
            const other = createTemporaryObject(fadeComponent, top)
            compare(other.runs, 1)
        }

        function test_keepAliveKeepsTheScrollPosition() {
            for (const keep of [false, true]) {
                const pages = createTemporaryObject(pagesComponent, top)
                pages.first.keepAlive = keep
                const scroller = pages.first.item
                verify(scroller)
                scroller.contentY = 300
                pages.currentIndex = 1
                pages.currentIndex = 0
                tryVerify(() => pages.first.item !== null)
                compare(pages.first.item.contentY, keep ? 300 : 0, "keepAlive " + keep)
            }
        }
    }
}

// The smoothed line chart: a new point list (another list object) moves every point from its
// old place to its new one over `duration` (0: at once, in the next frame).
import QtQuick
import Veyra.Widgets

Item {
    id: chart
    // The chart's list ("data"; an Item's own data property holds its children): [{x, y}] or [[x, y]]
    property var chartData: []
    property color color: Theme.primary
    property int duration: 0
    property bool filled: true
    property var previousData: []
    property var currentData: []
    readonly property alias progress: painter.progress
    readonly property alias points: painter.points

    // At creation both lists are the first data.
    property bool ready: false
    Component.onCompleted: {
        previousData = chartData
        currentData = chartData
        ready = true
    }
    onChartDataChanged: {
        if (!ready || chartData === currentData)
            return
        previousData = currentData
        currentData = chartData
        if (duration <= 0) {
            clock.stop()
            painter.progress = 1
        } else {
            clock.restart()
        }
    }

    LineChartPainter {
        id: painter
        anchors.fill: parent
        previous: chart.previousData
        current: chart.currentData
        color: chart.color
        filled: chart.filled
        progress: 1
    }
    NumberAnimation {
        id: clock
        target: painter
        property: "progress"
        from: 0
        to: 1
        duration: Math.max(1, chart.duration)
    }
}

// The traffic donut: a new data list (another list object) animates from the previous values
// over `duration`; the same list object again changes nothing. Fills what the parent gives.
import QtQuick
import Veyra.Widgets

Item {
    id: frame
    // The chart's list ("data"; an Item's own data property holds its children): [{value, color}]
    property var chartData: []
    property int duration: 300
    property var previousData: []
    property var shownData: []
    readonly property alias progress: painter.progress
    readonly property int restarts: clock.restarts

    // At creation both lists are the first data.
    property bool ready: false
    Component.onCompleted: {
        previousData = chartData
        shownData = chartData
        ready = true
    }
    onChartDataChanged: {
        if (!ready || chartData === shownData)
            return
        previousData = shownData
        shownData = chartData
        clock.restart()
    }

    DonutChartPainter {
        id: painter
        anchors.fill: parent
        previous: frame.previousData
        current: frame.shownData
        progress: 1
    }
    NumberAnimation {
        id: clock
        property int restarts: 0
        target: painter
        property: "progress"
        from: 0
        to: 1
        duration: frame.duration
        onStarted: restarts++
    }
}
